// The signal filter options of zelio signals and zelio watch: a search filter record from the
// command line.
#pragma once

#include "client/ZelClient.h"
#include "service/types/ZelIOSystem.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace zelio {

// Bits of the filters' method fields (docs/api.md).
enum SignalFilterBit : ULONG {
    kSignalName = 0x01,
    kSignalType = 0x02,
    kSignalUnit = 0x04,
    kSignalBus = 0x08,
    kSignalCategory = 0x10,
    kSignalBlocked = 0x20
};

// Text options of one filter, held as BSTRs for as long as the search runs.
struct FilterStrings {
    zel::Bstr name, type, unit, bus, category;
};

BSTR Keep(zel::Bstr& holder, const std::string& text);
std::optional<bool> ParseYesNo(const std::string& s);
// "di,do,ai" or a number: the set of signal type bits.
std::optional<ULONG> ParseSignalTypes(const std::string& s);

struct SignalFilterOptions {
    std::optional<std::string> name, types, unit, bus, category, blocked;
    bool invert = false;

    // The first filter has the short options; the second takes the same with a 2.
    void Add(CLI::App& cmd, bool second) {
        const std::string n = second ? "2" : "", which = second ? " (second filter)" : "";
        auto names = [&](const char* shortName, const char* longName) {
            return (second ? std::string() : std::string(shortName) + ",") + longName + n;
        };
        cmd.add_option(names("-n", "--name"), name, "name pattern" + which)->type_name("PATTERN");
        cmd.add_option(names("-t", "--type"), types, "signal types, e.g. di,do,ai" + which)
            ->type_name("LIST");
        cmd.add_option(names("-u", "--unit"), unit, "unit name" + which)->type_name("NAME");
        cmd.add_option(names("-b", "--bus"), bus, "bus name" + which)->type_name("NAME");
        cmd.add_option("--category" + n, category, "category" + which)->type_name("NAME");
        cmd.add_option("--blocked" + n, blocked,
                       "only blocked (yes) or unblocked (no) signals" + which)
            ->type_name("yes|no");
        cmd.add_flag("--invert" + n, invert, "invert the filter" + which);
    }

    // Fills props; returns an error message for bad values.
    std::string Build(ZelIOSignalSearchProperties* props, FilterStrings* keep) const {
        *props = {};
        props->bInvertedSearch = invert ? 1 : 0;
        if (name) props->method |= kSignalName, props->name = Keep(keep->name, *name);
        if (types) {
            const auto bits = ParseSignalTypes(*types);
            if (!bits) return "unknown signal type in '" + *types + "' (use di,do,gi,go,ai,ao)";
            props->method |= kSignalType, props->type = *bits;
        }
        if (unit) props->method |= kSignalUnit, props->unit = Keep(keep->unit, *unit);
        if (bus) props->method |= kSignalBus, props->bus = Keep(keep->bus, *bus);
        if (category)
            props->method |= kSignalCategory, props->category = Keep(keep->category, *category);
        if (blocked) {
            const auto b = ParseYesNo(*blocked);
            if (!b) return "--blocked takes yes or no";
            props->method |= kSignalBlocked, props->blocked = *b ? 1 : 0;
        }
        return {};
    }
};

}  // namespace zelio
