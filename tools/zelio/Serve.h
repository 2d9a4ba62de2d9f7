// zelio serve: the IO system live in a browser, and a JSON API for scripts (docs/serve.md).
#pragma once

#include "tools/zelio/Command.h"

namespace zelio {

std::vector<Command> ServeCommands();  // serve

}  // namespace zelio
