// zelio write NAME VALUE: one remote write through IZelIOSignalAccess.
#pragma once

#include "tools/zelio/Command.h"

namespace zelio {

std::vector<Command> WriteCommands();  // write

}  // namespace zelio
