// The fields of each kind of record as the tool shows them: one list per kind, written into any
// sink (a JSON object, a CSV line, a table row, the column headers).
#pragma once

#include "service/types/ZelIOSystem.h"
#include "tools/zelio/Output.h"

namespace zelio {

// A type outside the six listed gives "-", where the quality and state names below fall back to
// "unknown".
inline const char* SignalTypeName(ZelIOSignalType t) {
    switch (t) {
        case ZelIOSignalType_DI:
            return "DI";
        case ZelIOSignalType_DO:
            return "DO";
        case ZelIOSignalType_GI:
            return "GI";
        case ZelIOSignalType_GO:
            return "GO";
        case ZelIOSignalType_AI:
            return "AI";
        case ZelIOSignalType_AO:
            return "AO";
        default:
            return "-";
    }
}

// Any value but Good and Bad ends as "unknown", even a number the enum does not list.
inline const char* QualityName(ZelIOSignalValueQuality q) {
    return q == IOSignalValueQuality_Good  ? "good"
           : q == IOSignalValueQuality_Bad ? "bad"
                                           : "unknown";
}

inline const char* SignalStateName(ZelIOSignalLogicalState s) {
    return s == IOSignalLogicalState_Blocked     ? "blocked"
           : s == IOSignalLogicalState_Unblocked ? "unblocked"
                                                 : "unknown";
}

inline const char* UnitLogicalName(ZelIOUnitLogicalState s) {
    return s == IOUnitLogicalState_Enabled    ? "enabled"
           : s == IOUnitLogicalState_Disabled ? "disabled"
                                              : "unknown";
}

inline const char* UnitPhysicalName(ZelIOUnitPhysicalState s) {
    // Indexed by the state's number, so the order must match the enum's values: 2 gives "running",
    // 4 gives "unconnected".
    static const char* const kNames[] = {"unknown",     "deactivated",  "running", "error",
                                         "unconnected", "unconfigured", "startup", "init"};
    // The range test guards the index: a number below 0 or above Init would read outside the
    // table. A state added after Init needs both a new name and a new upper bound.
    return s >= 0 && s <= IOUnitPhysicalState_Init ? kNames[s] : "unknown";
}

inline const char* BusLogicalName(ZelIOBusLogicalState s) {
    return s == IOBusLogicalState_Started   ? "started"
           : s == IOBusLogicalState_Stopped ? "stopped"
                                            : "unknown";
}

inline const char* BusPhysicalName(ZelIOBusPhysicalState s) {
    // Buses need a table of their own because the same number means another state: 4 is "startup"
    // here but "unconnected" for a unit.
    static const char* const kNames[] = {"unknown", "halted",  "running",
                                         "error",   "startup", "init"};
    return s >= 0 && s <= IOBusPhysicalState_Init ? kNames[s] : "unknown";
}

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
