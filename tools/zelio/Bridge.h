// zelio bridge --broker mqtt://HOST:PORT: the controllers' IO systems on an MQTT broker, in plain
// JSON or Sparkplug B, until Ctrl+C or --duration seconds (docs/bridge.md).
#pragma once

#include "tools/zelio/Command.h"

namespace zelio {

std::vector<Command> BridgeCommands();  // bridge

}  // namespace zelio
