// The embedded controller /sim/IOSYSTEM as the tool's default: its cell is kept between commands
// in a per-user state file, so that what one command writes the next one reads; `zelio sim reset`
// starts it afresh. Only the tool does this: a program of its own that binds /sim/IOSYSTEM keeps
// a cell per process unless its settings name a state file.
#pragma once

#include "tools/zelio/Command.h"

namespace zelio {

// Names the per-user state file (beside the settings file, sim.state) for this process's "sim",
// unless the settings name one or make "sim" another controller. Call before any session opens.
bool KeepSimState(std::string* why);

std::vector<Command> SimCommands();  // sim reset

}  // namespace zelio
