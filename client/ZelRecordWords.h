// The words of the records' enumerations and the civil date of a day, as the tool, the panel and
// the bridge show them: one list, so that every surface names a state alike.
#pragma once

#include "service/types/ZelIOSystem.h"

namespace zel::client {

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
    static const char* const kNames[] = {"unknown",     "deactivated",  "running", "error",
                                         "unconnected", "unconfigured", "startup", "init"};
    return s >= 0 && s <= IOUnitPhysicalState_Init ? kNames[s] : "unknown";
}

inline const char* BusLogicalName(ZelIOBusLogicalState s) {
    return s == IOBusLogicalState_Started   ? "started"
           : s == IOBusLogicalState_Stopped ? "stopped"
                                            : "unknown";
}

inline const char* BusPhysicalName(ZelIOBusPhysicalState s) {
    static const char* const kNames[] = {"unknown", "halted",  "running",
                                         "error",   "startup", "init"};
    return s >= 0 && s <= IOBusPhysicalState_Init ? kNames[s] : "unknown";
}

// Days since 1970-01-01 to the civil date (the proleptic Gregorian calendar).
inline void CivilFromDays(long long z, long long* year, unsigned* month, unsigned* day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<long long>(yoe) + era * 400 + (*month <= 2);
}

}  // namespace zel::client
