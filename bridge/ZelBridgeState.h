// What the bridge keeps of a signal: the logical value, and whether the signal is blocked.
// Units and buses are the client layer's records.
#pragma once

#include "client/ZelClient.h"

#include <string>

namespace zel::bridge {

struct SignalState {
    std::string name;
    ZelIOSignalType type = ZelIOSignalType_DI;
    zel::client::Value value;  // the logical value
    bool blocked = false;

    static SignalState From(const zel::client::SignalEx& s) {
        return {s.name, s.type, s.logical, s.state == IOSignalLogicalState_Blocked};
    }
};

}  // namespace zel::bridge
