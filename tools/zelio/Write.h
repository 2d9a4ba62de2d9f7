// zelio read NAME... and zelio write NAME VALUE: signals by their exact names, through the client
// layer's Read and Write; a write shows what the signal holds afterwards, read back.
#pragma once

#include "tools/zelio/Command.h"

namespace zelio {

std::vector<Command> AccessCommands();  // read, write

}  // namespace zelio
