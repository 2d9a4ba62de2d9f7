// The words of the records' enumerations and the civil date of a day, as the tool, the panel and
// the bridge show them: one list, so that every surface names a state alike. Each word is a
// literal, so its view is also a C string; its length is known without counting.
#pragma once

#include "service/types/ZelIOSystem.h"

#include <string_view>

namespace zel::client {

using namespace std::string_view_literals;

inline std::string_view SignalTypeName(ZelIOSignalType t) {
    switch (t) {
        case ZelIOSignalType_DI:
            return "DI"sv;
        case ZelIOSignalType_DO:
            return "DO"sv;
        case ZelIOSignalType_GI:
            return "GI"sv;
        case ZelIOSignalType_GO:
            return "GO"sv;
        case ZelIOSignalType_AI:
            return "AI"sv;
        case ZelIOSignalType_AO:
            return "AO"sv;
        default:
            return "-"sv;
    }
}

inline std::string_view QualityName(ZelIOSignalValueQuality q) {
    return q == IOSignalValueQuality_Good  ? "good"sv
           : q == IOSignalValueQuality_Bad ? "bad"sv
                                           : "unknown"sv;
}

inline std::string_view SignalStateName(ZelIOSignalLogicalState s) {
    return s == IOSignalLogicalState_Blocked     ? "blocked"sv
           : s == IOSignalLogicalState_Unblocked ? "unblocked"sv
                                                 : "unknown"sv;
}

inline std::string_view UnitLogicalName(ZelIOUnitLogicalState s) {
    return s == IOUnitLogicalState_Enabled    ? "enabled"sv
           : s == IOUnitLogicalState_Disabled ? "disabled"sv
                                              : "unknown"sv;
}

inline std::string_view UnitPhysicalName(ZelIOUnitPhysicalState s) {
    static constexpr std::string_view kNames[] = {"unknown"sv, "deactivated"sv, "running"sv,
                                                  "error"sv,   "unconnected"sv, "unconfigured"sv,
                                                  "startup"sv, "init"sv};
    return s >= 0 && s <= IOUnitPhysicalState_Init ? kNames[s] : "unknown"sv;
}

inline std::string_view BusLogicalName(ZelIOBusLogicalState s) {
    return s == IOBusLogicalState_Started   ? "started"sv
           : s == IOBusLogicalState_Stopped ? "stopped"sv
                                            : "unknown"sv;
}

inline std::string_view BusPhysicalName(ZelIOBusPhysicalState s) {
    static constexpr std::string_view kNames[] = {"unknown"sv, "halted"sv,  "running"sv,
                                                  "error"sv,   "startup"sv, "init"sv};
    return s >= 0 && s <= IOBusPhysicalState_Init ? kNames[s] : "unknown"sv;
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
