// The fields of each kind of record as the tool shows them: one list per kind, written into any
// sink (a JSON object, a CSV line, a table row, the column headers).
#pragma once

#include "client/ZelClient.h"
#include "client/ZelRecordWords.h"
#include "service/types/ZelIOSystem.h"
#include "tools/zelio/Output.h"

#include <cstdint>

namespace zelio {

using zel::client::BusLogicalName;
using zel::client::BusPhysicalName;
using zel::client::QualityName;
using zel::client::SignalStateName;
using zel::client::SignalTypeName;
using zel::client::UnitLogicalName;
using zel::client::UnitPhysicalName;

template <class Sink>
void Access(Sink& s, ZelIOAccessLevels level) {
    s.Utf8("access", AccessWords(static_cast<ULONG>(level)));
}

// The order of the calls is the order in which the sink gets the fields. Time and quality are
// stored inside the value but go out as fields of their own.
template <class Sink>
void Fields(Sink& s, const ZelIOSignalObject& r) {
    s.Text("name", r.name);
    s.Word("type", SignalTypeName(r.type));
    s.Value("value", r.signalValue);
    s.Time("time", r.signalValue.time);
    s.Word("quality", QualityName(r.signalValue.quality));
}

template <class Sink>
void Fields(Sink& s, const ZelIOSignalObjectEx& r) {
    s.Text("name", r.name);
    s.Word("type", SignalTypeName(r.type));
    s.Word("state", SignalStateName(r.logicalState));
    // The logical value takes the keys that a plain signal uses for its value, time and quality;
    // the physical one has separate keys, so the two readings stay apart.
    s.Value("value", r.logicalValue);
    s.Time("time", r.logicalValue.time);
    s.Word("quality", QualityName(r.logicalValue.quality));
    s.Value("physical", r.physicalValue);
    s.Time("physicalTime", r.physicalValue.time);
    s.Word("physicalQuality", QualityName(r.physicalValue.quality));
    s.Text("unit", r.unit);
    Access(s, r.accessLevel);
}

template <class Sink>
void Fields(Sink& s, const ZelIOUnitObject& r) {
    s.Text("name", r.name);
    // The record's own string, unlike a signal's type, which is an enum and needs a name function.
    s.Text("type", r.type);
    s.Text("bus", r.bus);
    s.Text("address", r.address);
    s.Word("logical", UnitLogicalName(r.logicalState));
    s.Word("physical", UnitPhysicalName(r.physicalState));
    Access(s, r.accessLevel);
}

template <class Sink>
void Fields(Sink& s, const ZelIOBusObject& r) {
    s.Text("name", r.name);
    s.Text("type", r.type);
    s.Word("logical", BusLogicalName(r.logicalState));
    s.Word("physical", BusPhysicalName(r.physicalState));
    Access(s, r.accessLevel);
}

// The client layer's value as the contract's record, which the sinks write.
inline ZelIOSignalValue RawValue(const zel::client::Value& v) {
    ZelIOSignalValue raw{};
    raw.bIsDigital = v.digital ? 1 : 0;
    if (v.digital)
        raw.value.digital = v.digitalValue;
    else
        raw.value.analog = v.analogValue;
    raw.time = v.time;
    raw.quality = v.quality;
    return raw;
}

// One signal as read or written: by name, what it holds now.
template <class Sink>
void Fields(Sink& s, const zel::client::SignalEx& r) {
    const ZelIOSignalValue v = RawValue(r.logical);
    s.Utf8("name", r.name);
    s.Word("type", SignalTypeName(r.type));
    s.Value("value", v);
    s.Time("time", v.time);
    s.Word("quality", QualityName(v.quality));
}

// One signal of a watch's batch, with what the batch was: its kind and the changes folded into it.
struct WatchRecord {
    const char* kind = "full";  // full, change, resumed
    std::uint64_t coalesced = 0;
    zel::client::SignalEx signal;
};

// A watch's words change from row to row after the widths are fixed: each column is as wide as
// its longest word ("resumed", "unblocked", "unknown").
template <class Sink>
void Fields(Sink& s, const WatchRecord& w) {
    const zel::client::SignalEx& r = w.signal;
    const ZelIOSignalValue logical = RawValue(r.logical), physical = RawValue(r.physical);
    s.Word("kind", w.kind, 7);
    s.Number("coalesced", static_cast<long long>(w.coalesced));
    s.Utf8("name", r.name);
    s.Word("type", SignalTypeName(r.type));
    s.Word("state", SignalStateName(r.state), 9);
    s.Value("value", logical);
    s.Time("time", logical.time);
    s.Word("quality", QualityName(logical.quality), 7);
    s.Value("physical", physical);
    s.Time("physicalTime", physical.time);
    s.Word("physicalQuality", QualityName(physical.quality), 7);
    s.Utf8("unit", r.unit);
    Access(s, r.access);
}

template <class Sink>
void Fields(Sink& s, const CountResult& r) {
    s.Number("count", r.count);
}

template <class Sink>
void Fields(Sink& s, const BlockedResult& r) {
    s.Bool("blocked", r.blocked);
}

template <class Sink>
void Fields(Sink& s, const DoneResult&) {
    // There is nothing to read from the record, so a fixed word stands for success.
    s.Word("result", "ok");
}

}  // namespace zelio
