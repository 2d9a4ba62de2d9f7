// Reading the option texts of the search commands. The field pieces of a filter group have no
// separator between them («-Name di1-Type 1»), so the group's `method` bits say which keywords
// follow, in order, and a string value runs up to the next expected keyword or the group's end.
#pragma once

#include "service/types/ZelSearchMethods.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zel::sim {

struct Retrieval {
    uint32_t mark = 0;
    int32_t noOfElts = 0;
};

// Views into the option text, which must outlive them.
struct SignalFilter {
    uint32_t method = 0;
    bool inverted = false;
    std::string_view name, unit, bus, category;
    uint32_t type = 0;
    int32_t blocked = 0;
};

struct SignalQuery {
    Retrieval retrieval;
    bool extended = false;
    SignalFilter groups[2];
};

// Units and buses share one filter form (a bus filter never selects `bus`); the flags say which
// fields the method selects, since the two kinds give the blocked field different bits.
struct PartFilter {
    uint32_t method = 0;
    bool inverted = false;
    bool byName = false, byType = false, byBus = false, byBlocked = false;
    std::string_view name, type, bus;
    int32_t blocked = 0;
};

bool ParseSignalSearch(std::string_view text, SignalQuery& query, std::string& error);
bool ParseUnitSearch(std::string_view text, Retrieval& retrieval, PartFilter& filter,
                     std::string& error);
bool ParseBusSearch(std::string_view text, Retrieval& retrieval, PartFilter& filter,
                    std::string& error);

// The simulator's own commands.
struct SetValue {
    std::string_view name;
    std::string_view value;
    std::string_view physical;  // empty: the physical value follows the logical one
    bool hasTime = false;
    uint64_t timeMs = 0;
};
constexpr int64_t kMaxDelayMs = 600000;

// "-Name <name> -Value <v> [-Physical <v>] [-Time <ms>]"
bool ParseSetValue(std::string_view text, SetValue& set, std::string& error);
// "-Name <name> -Blocked 0|1"
bool ParseSetBlocked(std::string_view text, std::string_view& name, bool& blocked,
                     std::string& error);
// "-Delay <ms> [-Count <answers>]"; count -1 when the delay holds until changed.
bool ParseDelay(std::string_view text, uint32_t& delayMs, int64_t& count, std::string& error);
// "-Name <name>": the signal a read-one names; the name runs to the end.
bool ParseSignalName(std::string_view text, std::string_view& name, std::string& error);
// "-Name <name> -Value <v>": a remote write. The value is checked against the signal later.
bool ParseSignalWrite(std::string_view text, std::string_view& name, std::string_view& value,
                      std::string& error);
// "-Mode auto|manual"
bool ParseMode(std::string_view text, bool& manual, std::string& error);
// "-cookie <n>"
bool ParseCookie(std::string_view text, uint32_t& cookie, std::string& error);

// `*` matches any run of characters (none too), `?` exactly one.
bool MatchPattern(std::string_view pattern, std::string_view text, bool ignoreCase = false);

}  // namespace zel::sim
