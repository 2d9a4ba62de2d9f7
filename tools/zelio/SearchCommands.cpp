// signals, units and buses: a filter from the options, then a paged search on every controller.
#include "tools/zelio/Command.h"
#include "tools/zelio/Search.h"
#include "tools/zelio/SignalFilter.h"

#include <memory>
#include <optional>

namespace zelio {
namespace {

// Declares the three search commands and the one path on which they run. Each command's setup
// function registers its options on a shared state object and returns a runner. Once parsing has
// filled that state, the runner builds filters from it, converts them to the properties of a
// SearchRequest and calls RunSearchCommand. That function goes through the controllers with
// ForEach and either streams pages through a RecordWriter or asks for the count alone. The strings
// behind a request belong to the runner's frame, so a request must not outlive the runner that
// built it.
struct PagingFlags {
    LONG pageSize = kDefaultPageSize;
    long long limit = -1;
    bool async = false;
    bool count = false;

    void Add(CLI::App& cmd) {
        // The range keeps out 0, which the paging code would take for a limit already reached,
        // ending with no records.
        cmd.add_option("--page-size", pageSize, "records per request (default 1000)")
            ->type_name("N")
            ->check(CLI::Range(1, 1000000).description(""));
        // The last request is cut to fit: with --limit 2500 and full pages of 1000, the requests
        // ask for 1000, 1000 and 500. A limit of 0 is accepted and gives an empty result without a
        // request. The unlimited default of -1 cannot be typed, since negative numbers are
        // refused.
        cmd.add_option("--limit", limit, "stop after this many records")
            ->type_name("N")
            ->check(CLI::NonNegativeNumber.description(""));
        cmd.add_flag("--async", async,
                     "run every request through the callback and the Unpack operation");
        // A count fetches no records, so --page-size and --limit have no effect on the number.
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
        RecordWriter writer(stdout, ctx.Output());
        // The bare number is printed only for a single controller in table format; otherwise each
        // count becomes a row with its controller's label.
        const bool alone = !ctx.several() && ctx.options().format == Format::Table;
        const int status = ctx.ForEach(
            [&](Session& session, const Target& target) {
                LONG count = 0;
                const SearchOutcome found = CountRecords(session, request, paging, &count);
                // An interrupted count comes back with a success code and leaves count at 0, so
                // both tests are needed to keep a false 0 from being printed.
                if (SUCCEEDED(found.hr) && !found.interrupted) {
                    if (alone) {
                        std::printf("%ld\n", static_cast<long>(count));
                    } else {
                        const CountResult result{count};
                        writer.WritePage(target.label, &result, 1);
                    }
                }
                return Outcome{found.hr, "counting", found.text, -1, kExitOk, found.interrupted};
            },
            &writer);
        if (!alone) writer.Finish(status == kExitFailure);
        return status;
    }
    RecordWriter writer(stdout, ctx.Output());
    Progress progress(ctx.options().progress);
    const int status = ctx.ForEach(
        [&](Session& session, const Target& target) {
            const SearchOutcome found =
                RunSearch(session, request, paging, writer, target.label, &progress);
            // RunSearch names its failing step; "unpack" and "reading the records" pass through
            // unchanged, and a complete run leaves the name empty.
            const std::string what = found.operation == "search" ? "searching" : found.operation;
            return Outcome{found.hr, what, found.text, found.records, kExitOk, found.interrupted};
        },
        &writer);
    // Wipes the progress line from standard error before the writer ends its output, as the two
    // may share a terminal.
    progress.Clear();
    writer.Finish(status == kExitFailure);
    return status;
}

Command SignalsCommand() {
    return {"signals", "search IO signals", [](CLI::App& cmd) -> Runner {
                struct State {
                    SignalFilterOptions first, second;
                    bool extended = false;
                    PagingFlags paging;
                };
                // CLI11 keeps references to these fields and fills them after this function has
                // returned, so the state lives on the heap and the runner's copy of the pointer
                // keeps it alive. A local State would dangle.
                auto st = std::make_shared<State>();
                st->first.Add(cmd, false);
                // CLI11 refuses a repeated option name on one command, so the flag has to make the
                // second filter's names differ from the first's.
                st->second.Add(cmd, true);
                cmd.add_flag("--ex", st->extended,
                             "extended records: logical and physical values, times and quality, "
                             "state, unit, access");
                st->paging.Add(cmd);
                return [st](const Context& ctx) {
                    SearchRequest request;
                    zel::client::SignalFilter f1, f2;
                    // Build returns an error text, empty when the filter is good. Both filters are
                    // checked before any controller is searched.
                    if (auto err = st->first.Build(&f1); !err.empty())
                        throw CLI::ValidationError(err);
                    if (auto err = st->second.Build(&f2); !err.empty())
                        throw CLI::ValidationError(err);
                    // These hold the strings that the request's properties point to, so they must
                    // stay in scope until RunSearchCommand returns.
                    zel::client::FilterStrings keep1, keep2;
                    request.kind = st->extended ? RecordKind::SignalsEx : RecordKind::Signals;
                    request.signal1 = zel::client::Properties(f1, &keep1);
                    request.signal2 = zel::client::Properties(f2, &keep2);
                    return RunSearchCommand(ctx, request, st->paging);
                };
            }};
}

Command UnitsCommand() {
    return {"units", "search IO units", [](CLI::App& cmd) -> Runner {
                struct State {
                    // An option not given stays empty here and in the filter, which keeps it apart
                    // from one given as an empty string.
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
                    zel::client::UnitFilter filter;
                    filter.name = st->name;
                    filter.type = st->type;
                    filter.bus = st->bus;
                    filter.invert = st->invert;
                    // The word is checked when the command runs; the type name on the option only
                    // shows in the help.
                    if (!TakeYesNo(st->disabled, &filter.disabled))
                        throw CLI::ValidationError("--disabled takes yes or no");
                    SearchRequest request;
                    zel::client::FilterStrings keep;
                    // The kind selects which properties are read, so it must match the member
                    // filled below; the others stay zeroed.
                    request.kind = RecordKind::Units;
                    request.unit = zel::client::Properties(filter, &keep);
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
                    zel::client::BusFilter filter;
                    filter.name = st->name;
                    filter.type = st->type;
                    filter.invert = st->invert;
                    if (!TakeYesNo(st->stopped, &filter.stopped))
                        throw CLI::ValidationError("--stopped takes yes or no");
                    SearchRequest request;
                    // Declared outside the call for the same reason as in the other runners: the
                    // search reads these strings on every request.
                    zel::client::FilterStrings keep;
                    request.kind = RecordKind::Buses;
                    request.bus = zel::client::Properties(filter, &keep);
                    return RunSearchCommand(ctx, request, st->paging);
                };
            }};
}

}  // namespace

// A further record kind also needs its RecordKind value and a case in WithCalls, which otherwise
// ends in E_INVALIDARG.
std::vector<Command> SearchCommands() {
    return {SignalsCommand(), UnitsCommand(), BusesCommand()};
}

}  // namespace zelio
