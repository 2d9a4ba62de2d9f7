// signals, units and buses: a filter from the options, then a paged search on every controller.
#include "tools/zelio/Command.h"
#include "tools/zelio/Search.h"

#include <cctype>
#include <memory>
#include <optional>

namespace zelio {
namespace {

// Bits of the filters' method fields (docs/api.md).
enum SignalFilterBit : ULONG {
    kSignalName = 0x01,
    kSignalType = 0x02,
    kSignalUnit = 0x04,
    kSignalBus = 0x08,
    kSignalCategory = 0x10,
    kSignalBlocked = 0x20
};
enum UnitFilterBit : ULONG {
    kUnitName = 0x01,
    kUnitType = 0x02,
    kUnitBus = 0x04,
    kUnitDisabled = 0x08
};
enum BusFilterBit : ULONG { kBusName = 0x01, kBusType = 0x02, kBusStopped = 0x04 };

// Text options of one filter, held as BSTRs for as long as the search runs.
struct FilterStrings {
    zel::Bstr name, type, unit, bus, category;
};

BSTR Keep(zel::Bstr& holder, const std::string& text) {
    holder = zel::client::MakeBstr(text);
    return holder.get();
}

std::optional<bool> ParseYesNo(const std::string& s) {
    if (s == "yes" || s == "1" || s == "true") return true;
    if (s == "no" || s == "0" || s == "false") return false;
    return std::nullopt;
}

// "di,do,ai" or a number: the set of signal type bits.
std::optional<ULONG> ParseSignalTypes(const std::string& s) {
    static const std::pair<const char*, ULONG> kTypes[] = {
        {"di", ZelIOSignalType_DI}, {"do", ZelIOSignalType_DO}, {"gi", ZelIOSignalType_GI},
        {"go", ZelIOSignalType_GO}, {"ai", ZelIOSignalType_AI}, {"ao", ZelIOSignalType_AO}};
    if (!s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos)
        return std::stoul(s);
    ULONG bits = 0;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t comma = std::min(s.find(',', start), s.size());
        std::string word = s.substr(start, comma - start);
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool known = false;
        for (const auto& [name, bit] : kTypes)
            if (word == name) bits |= bit, known = true;
        if (!known) return std::nullopt;
        start = comma + 1;
    }
    return bits;
}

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

struct PagingFlags {
    LONG pageSize = kDefaultPageSize;
    long long limit = -1;
    bool async = false;
    bool count = false;

    void Add(CLI::App& cmd) {
        cmd.add_option("--page-size", pageSize, "records per request (default 1000)")
            ->type_name("N")
            ->check(CLI::Range(1, 1000000).description(""));
        cmd.add_option("--limit", limit, "stop after this many records")
            ->type_name("N")
            ->check(CLI::NonNegativeNumber.description(""));
        cmd.add_flag("--async", async,
                     "run every request through the callback and the Unpack operation");
        cmd.add_flag("--count", count, "print only the number of matching records");
    }
    PagingOptions Paging(const GlobalOptions& g) const {
        PagingOptions p;
        p.pageSize = pageSize;
        p.limit = limit;
        p.async = async;
        p.timeoutMs = g.timeoutMs;
        return p;
    }
};

// Runs the request on every controller: the records, or with --count their number.
int RunSearchCommand(const Context& ctx, const SearchRequest& request, const PagingFlags& flags) {
    const PagingOptions paging = flags.Paging(ctx.options());
    if (flags.count) {
        RecordWriter writer(stdout, ctx.Output(true));
        const bool alone = !ctx.several() && ctx.options().format == Format::Table;
        const int status = ctx.ForEach([&](Session& session, const Target& target) {
            LONG count = 0;
            const SearchOutcome found = CountRecords(session, request, paging, &count);
            if (SUCCEEDED(found.hr) && !found.interrupted) {
                if (alone) {
                    std::printf("%ld\n", static_cast<long>(count));
                } else {
                    const CountResult result{count};
                    writer.WritePage(target.label, &result, 1);
                }
            }
            return Outcome{found.hr, "counting", found.text, -1, kExitOk, found.interrupted};
        });
        if (!alone) writer.Finish();
        return status;
    }
    RecordWriter writer(stdout, ctx.Output(false));
    Progress progress(ctx.options().progress);
    const int status = ctx.ForEach([&](Session& session, const Target& target) {
        const SearchOutcome found =
            RunSearch(session, request, paging, writer, target.label, &progress);
        const std::string what = found.operation == "search" ? "searching" : found.operation;
        return Outcome{found.hr, what, found.text, found.records, kExitOk, found.interrupted};
    });
    progress.Clear();
    writer.Finish();
    return status;
}

Command SignalsCommand() {
    return {"signals", "search IO signals", [](CLI::App& cmd) -> Runner {
                struct State {
                    SignalFilterOptions first, second;
                    bool extended = false;
                    PagingFlags paging;
                };
                auto st = std::make_shared<State>();
                st->first.Add(cmd, false);
                st->second.Add(cmd, true);
                cmd.add_flag("--ex", st->extended,
                             "extended records: logical and physical values, times and quality, "
                             "state, unit, access");
                st->paging.Add(cmd);
                return [st](const Context& ctx) {
                    SearchRequest request;
                    FilterStrings keep1, keep2;
                    request.kind = st->extended ? RecordKind::SignalsEx : RecordKind::Signals;
                    if (auto err = st->first.Build(&request.signal1, &keep1); !err.empty())
                        throw CLI::ValidationError(err);
                    if (auto err = st->second.Build(&request.signal2, &keep2); !err.empty())
                        throw CLI::ValidationError(err);
                    return RunSearchCommand(ctx, request, st->paging);
                };
            }};
}

Command UnitsCommand() {
    return {"units", "search IO units", [](CLI::App& cmd) -> Runner {
                struct State {
                    std::optional<std::string> name, type, bus, disabled;
                    bool invert = false;
                    PagingFlags paging;
                };
                auto st = std::make_shared<State>();
                cmd.add_option("-n,--name", st->name, "unit name pattern")->type_name("PATTERN");
                cmd.add_option("-t,--type", st->type, "unit type")->type_name("TYPE");
                cmd.add_option("-b,--bus", st->bus, "bus name")->type_name("NAME");
                cmd.add_option("--disabled", st->disabled,
                               "only disabled (yes) or enabled (no) units")
                    ->type_name("yes|no");
                cmd.add_flag("--invert", st->invert, "invert the filter");
                st->paging.Add(cmd);
                return [st](const Context& ctx) {
                    SearchRequest request;
                    FilterStrings keep;
                    request.kind = RecordKind::Units;
                    ZelIOUnitSearchProperties& p = request.unit;
                    p.bInvertedSearch = st->invert ? 1 : 0;
                    if (st->name) p.method |= kUnitName, p.name = Keep(keep.name, *st->name);
                    if (st->type) p.method |= kUnitType, p.type = Keep(keep.type, *st->type);
                    if (st->bus) p.method |= kUnitBus, p.bus = Keep(keep.bus, *st->bus);
                    if (st->disabled) {
                        const auto b = ParseYesNo(*st->disabled);
                        if (!b) throw CLI::ValidationError("--disabled takes yes or no");
                        p.method |= kUnitDisabled, p.disabled = *b ? 1 : 0;
                    }
                    return RunSearchCommand(ctx, request, st->paging);
                };
            }};
}

Command BusesCommand() {
    return {"buses", "search IO buses", [](CLI::App& cmd) -> Runner {
                struct State {
                    std::optional<std::string> name, type, stopped;
                    bool invert = false;
                    PagingFlags paging;
                };
                auto st = std::make_shared<State>();
                cmd.add_option("-n,--name", st->name, "bus name pattern")->type_name("PATTERN");
                cmd.add_option("-t,--type", st->type, "bus type")->type_name("TYPE");
                cmd.add_option("--stopped", st->stopped, "only stopped (yes) or started (no) buses")
                    ->type_name("yes|no");
                cmd.add_flag("--invert", st->invert, "invert the filter");
                st->paging.Add(cmd);
                return [st](const Context& ctx) {
                    SearchRequest request;
                    FilterStrings keep;
                    request.kind = RecordKind::Buses;
                    ZelIOBusSearchProperties& p = request.bus;
                    p.bInvertedSearch = st->invert ? 1 : 0;
                    if (st->name) p.method |= kBusName, p.name = Keep(keep.name, *st->name);
                    if (st->type) p.method |= kBusType, p.type = Keep(keep.type, *st->type);
                    if (st->stopped) {
                        const auto b = ParseYesNo(*st->stopped);
                        if (!b) throw CLI::ValidationError("--stopped takes yes or no");
                        p.method |= kBusStopped, p.stopped = *b ? 1 : 0;
                    }
                    return RunSearchCommand(ctx, request, st->paging);
                };
            }};
}

}  // namespace

std::vector<Command> SearchCommands() {
    return {SignalsCommand(), UnitsCommand(), BusesCommand()};
}

}  // namespace zelio
