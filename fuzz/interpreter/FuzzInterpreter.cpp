// Feeds random commands and option texts to the virtual controller's interpreter and checks that
// every answer is well-formed: a failure has a text; a successful search answers a header the
// decoders read, followed by a tab and as many records as it counts, each with the fields of its
// kind; the block status is one of its two answers; other commands answer nothing.
#include "simulator/ZelSimulator.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using zel::sim::Answer;
using zel::sim::Controller;

struct Command {
    const char* name;
    const char* access;
    int fields;  // of a record; 0: no records, -1: a block status, -2: signal records
};

constexpr Command kCommands[] = {
    {"SignalSearch", "Get", -2}, {"UnitSearch", "Get", 7},  {"BusSearch", "Get", 5},
    {"BlockStatus", "Get", -1},  {"ReCfg", "Set", 0},       {"UnBlockAll", "Set", 0},
    {"Unsubscribe", "Set", 0},   {"SimSetValue", "Set", 0}, {"SimSetBlocked", "Set", 0},
    {"SimDelay", "Set", 0},
};
constexpr size_t kCount = sizeof kCommands / sizeof kCommands[0];

void Require(bool ok, const char* what, const Answer& a) {
    if (ok) return;
    std::fprintf(stderr, "ill-formed answer (%s): status %08x, text \"%s\"\n", what,
                 static_cast<unsigned>(a.status), a.text.c_str());
    std::abort();
}

void CheckSearch(const Answer& a, int fields) {
    int count = 0, last = 0, end = 0;
    unsigned long mark = 0, cursor = 0;
    Require(std::sscanf(a.text.c_str(), "-noelts,all,mark,cc %d,%d,%lu,%lu%n", &count, &last, &mark,
                        &cursor, &end) == 4,
            "header", a);
    Require(count >= 0 && (last == 0 || last == 1), "header figures", a);
    Require(static_cast<size_t>(end) < a.text.size() && a.text[end] == '\t', "tab after header", a);
    int records = 0;
    size_t start = end + 1;
    for (size_t p = start; p < a.text.size(); ++p) {
        if (a.text[p] != '\t') continue;
        std::string_view record(a.text.data() + start, p - start);
        int separators = 0;
        for (char c : record) separators += c == ';';
        const bool fits =
            fields == -2 ? separators == 5 || separators == 11 : separators == fields - 1;
        Require(fits && !record.empty() && record.front() != ';', "record fields", a);
        ++records;
        start = p + 1;
    }
    Require(start == a.text.size(), "answer ends with a record's tab", a);
    // With -3 the count stands alone.
    Require(records == count || records == 0, "records as counted", a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::unique_ptr<Controller> controllers[] = {Controller::Sample(),
                                                              Controller::Generate(64, 1)};
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    Controller& c = *controllers[selector >> 7];

    // Low bits pick a known command (or, past the table, a name from the input up to a line
    // feed); bit 0x40 gives the other access kind.
    const size_t pick = selector & 0x0F;
    std::string_view command, access;
    int fields = 0;
    if (pick < kCount) {
        command = kCommands[pick].name;
        access = kCommands[pick].access;
        fields = kCommands[pick].fields;
    } else {
        size_t newline = rest.find('\n');
        command = rest.substr(0, newline);
        rest = newline == rest.npos ? std::string_view() : rest.substr(newline + 1);
        access = "Get";
        for (const Command& k : kCommands)
            if (k.name == command) fields = k.fields;
    }
    if (selector & 0x40) access = access == "Get" ? "Set" : "Get";

    const Answer a = c.Execute(access, command, rest);
    if (a.status < 0) {
        Require(!a.text.empty(), "failure without a text", a);
        return 0;
    }
    Require(a.status == S_OK, "success code", a);
    if (fields == -1)
        Require(a.text == "-IsBlocked 0" || a.text == "-IsBlocked 1", "block status", a);
    else if (fields == 0)
        Require(a.text.empty(), "a command without an answer", a);
    else
        CheckSearch(a, fields);
    return 0;
}
