// The payloads of plain JSON mode: the fields and words of `zelio --json`, so that a consumer
// reads a signal the same from the tool and from the broker.
#pragma once

#include "bridge/ZelBridgeState.h"

#include <optional>
#include <string>
#include <string_view>

namespace zel::bridge {

// {"name", "type", "value", "time", "quality", "blocked"}; a value JSON cannot hold (an analog
// infinity or NaN) is null.
std::string SignalJson(const SignalState& s);
std::string UnitJson(const zel::client::Unit& u);
std::string BusJson(const zel::client::Bus& b);

// The controller's link: "up", or "down" with the reason; the bridge that serves it.
std::string ControllerStateJson(bool up, std::string_view reason, std::string_view node);
// The bridge process: "online" on connect, "offline" as its last will and on a clean stop.
std::string BridgeStateJson(bool online, std::string_view node);

// Milliseconds since 1970 as "2025-12-23T00:00:01.250Z".
std::string UtcText(ULONGLONG ms);

struct WriteCommand {
    double value = 0;
    std::string id;  // the client's own correlation, echoed in the reply (for MQTT 3.1.1)
};

// A command's payload: a bare number, true/false, or {"value": V, "id": "..."}. nullopt with
// *why for anything else.
std::optional<WriteCommand> ParseWriteCommand(std::string_view payload, std::string* why);

// The reply to a command: what the signal holds afterwards, or why nothing was written.
std::string WriteDoneJson(const SignalState& after, std::string_view id);
std::string WriteRefusedJson(std::string_view name, std::string_view id, std::string_view reason,
                             HRESULT hr);

}  // namespace zel::bridge
