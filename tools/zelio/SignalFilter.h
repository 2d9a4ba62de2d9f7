// The signal filter options of zelio signals and zelio watch: the client layer's signal filter
// from the command line.
#pragma once

#include "client/ZelClient.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace zelio {

std::optional<bool> ParseYesNo(const std::string& s);
// An option's yes or no into *out (left alone when the option was not given); false when the
// option was given another word.
bool TakeYesNo(const std::optional<std::string>& given, std::optional<bool>* out);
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

    // Fills filter; returns an error message for bad values.
    std::string Build(zel::client::SignalFilter* filter) const {
        *filter = {};
        filter->invert = invert;
        filter->name = name;
        if (types) {
            filter->types = ParseSignalTypes(*types);
            if (!filter->types)
                return "unknown signal type in '" + *types + "' (use di,do,gi,go,ai,ao)";
        }
        filter->unit = unit;
        filter->bus = bus;
        filter->category = category;
        if (!TakeYesNo(blocked, &filter->blocked)) return "--blocked takes yes or no";
        return {};
    }
};

}  // namespace zelio
