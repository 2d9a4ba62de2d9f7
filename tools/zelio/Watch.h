// zelio watch [filters]: the records of the watched signals, then one line per change, until
// Ctrl+C, --count changes or --duration seconds.
#pragma once

#include "tools/zelio/Command.h"

namespace zelio {

std::vector<Command> WatchCommands();  // watch

}  // namespace zelio
