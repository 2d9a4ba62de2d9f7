// What the bridge keeps of a signal: plain values, free of the record's BSTRs, so that it
// outlives the watch batch it came in. Units and buses are the client layer's records.
#pragma once

#include "client/ZelClient.h"

#include <string>

namespace zel::bridge {

struct SignalState {
    std::string name;
    ZelIOSignalType type = ZelIOSignalType_DI;
    zel::client::Value value;  // the logical value
    bool blocked = false;

    // Copies a record the caller keeps (a watch batch's).
    static SignalState From(const ZelIOSignalObjectEx& record) {
        return {zel::client::ToUtf8(record.name), record.type,
                zel::client::Value::From(record.logicalValue),
                record.logicalState == IOSignalLogicalState_Blocked};
    }
    static SignalState From(const zel::client::SignalEx& s) {
        return {s.name, s.type, s.logical, s.state == IOSignalLogicalState_Blocked};
    }
};

}  // namespace zel::bridge
