// zelio: searches the IO system of a controller — signals, units and buses — through the library's
// public interfaces, as any application would.
#include "tools/zelio/Output.h"
#include "tools/zelio/Search.h"
#include "tools/zelio/Session.h"
#include "tools/zelio/Text.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#ifndef ZELIO_VERSION
#define ZELIO_VERSION "0"
#endif

namespace {

using namespace zelio;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Text options of one filter, held as BSTRs for as long as the search runs.
struct FilterStrings {
    zel::Bstr name, type, unit, bus, category;
};

BSTR Keep(zel::Bstr& holder, const std::string& text) {
    holder.reset(SysAllocString(FromUtf8(text).c_str()));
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
    if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) return std::stoul(s);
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

    void Add(CLI::App* cmd, const std::string& suffix, const std::string& which) {
        cmd->add_option("--name" + suffix, name, "name pattern of the " + which + " filter")
            ->type_name("PATTERN");
        cmd->add_option("--type" + suffix, types,
                        "signal types, e.g. di,do,ai (" + which + " filter)")
            ->type_name("LIST");
        cmd->add_option("--unit" + suffix, unit, "unit name (" + which + " filter)")
            ->type_name("NAME");
        cmd->add_option("--bus" + suffix, bus, "bus name (" + which + " filter)")
            ->type_name("NAME");
        cmd->add_option("--category" + suffix, category, "category (" + which + " filter)")
            ->type_name("NAME");
        cmd->add_option("--blocked" + suffix, blocked,
                        "only blocked (yes) or unblocked (no) signals")
            ->type_name("yes|no");
        cmd->add_flag("--invert" + suffix, invert, "invert the " + which + " filter");
    }

    // Fills props; returns an error message for bad values.
    std::string Build(ZelIOSignalSearchProperties* props, FilterStrings* keep) const {
        *props = {};
        props->bInvertedSearch = invert ? 1 : 0;
        if (name) props->method |= 0x01, props->name = Keep(keep->name, *name);
        if (types) {
            const auto bits = ParseSignalTypes(*types);
            if (!bits) return "unknown signal type in '" + *types + "' (use di,do,gi,go,ai,ao)";
            props->method |= 0x02, props->type = *bits;
        }
        if (unit) props->method |= 0x04, props->unit = Keep(keep->unit, *unit);
        if (bus) props->method |= 0x08, props->bus = Keep(keep->bus, *bus);
        if (category) props->method |= 0x10, props->category = Keep(keep->category, *category);
        if (blocked) {
            const auto b = ParseYesNo(*blocked);
            if (!b) return "--blocked takes yes or no";
            props->method |= 0x20, props->blocked = *b ? 1 : 0;
        }
        return {};
    }
};

struct PagingFlags {
    LONG pageSize = RetrieveOptimal;
    long long limit = -1;
    bool async = false;
    bool count = false;

    void Add(CLI::App* cmd) {
        cmd->add_option("--page-size", pageSize,
                        "records per request (default: the controller's choice)")
            ->check(CLI::Range(1, 1000000));
        cmd->add_option("--limit", limit, "stop after this many records")
            ->check(CLI::Range(0LL, 1LL << 40));
        cmd->add_flag("--async", async,
                      "run each request through the callback and the Unpack operation");
        cmd->add_flag("--count", count, "print only the number of matching records");
    }
};

int Fail(const Session& session, const std::string& what, HRESULT hr,
         const std::string& text = {}) {
    const std::string detail = text.empty() ? session.ErrorText() : text;
    std::fprintf(stderr, "zelio: %s failed: %s\nzelio: result %s\n", what.c_str(),
                 detail.empty() ? "(no error text)" : detail.c_str(), DescribeResult(hr).c_str());
    return kExitFailure;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "zelio: %s\nRun 'zelio --help' for usage.\n", message.c_str());
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"zelio: search the IO system of a robot controller: its signals, units and buses.",
                 "zelio"};
    app.set_version_flag("--version", "zelio " ZELIO_VERSION);
    app.require_subcommand(1);
    app.fallthrough();

    std::string url = "/sim/IOSYSTEM";
    ULONG timeoutMs = 0;
    bool json = false, csv = false;
    app.add_option(
           "--url", url,
           "the controller's IO system, /NAME/IOSYSTEM (default: the embedded virtual controller)")
        ->capture_default_str();
    app.add_option("--timeout", timeoutMs,
                   "per-request timeout in milliseconds (default: the connection's)")
        ->type_name("MS");
    auto* jsonFlag = app.add_flag("--json", json, "write JSON");
    app.add_flag("--csv", csv, "write CSV")->excludes(jsonFlag);

    auto* signalsCmd = app.add_subcommand("signals", "search IO signals");
    SignalFilterOptions first, second;
    first.Add(signalsCmd, "", "first");
    second.Add(signalsCmd, "2", "second");
    bool extended = false;
    signalsCmd->add_flag("--ex", extended,
                         "extended records: logical and physical values, state, unit, access");
    PagingFlags signalPaging;
    signalPaging.Add(signalsCmd);

    auto* unitsCmd = app.add_subcommand("units", "search IO units");
    std::optional<std::string> unitName, unitType, unitBus, unitDisabled;
    bool unitInvert = false;
    unitsCmd->add_option("--name", unitName, "unit name pattern")->type_name("PATTERN");
    unitsCmd->add_option("--type", unitType, "unit type")->type_name("TYPE");
    unitsCmd->add_option("--bus", unitBus, "bus name")->type_name("NAME");
    unitsCmd->add_option("--disabled", unitDisabled, "only disabled (yes) or enabled (no) units")
        ->type_name("yes|no");
    unitsCmd->add_flag("--invert", unitInvert, "invert the filter");
    PagingFlags unitPaging;
    unitPaging.Add(unitsCmd);

    auto* busesCmd = app.add_subcommand("buses", "search IO buses");
    std::optional<std::string> busName, busType, busStopped;
    bool busInvert = false;
    busesCmd->add_option("--name", busName, "bus name pattern")->type_name("PATTERN");
    busesCmd->add_option("--type", busType, "bus type")->type_name("TYPE");
    busesCmd->add_option("--stopped", busStopped, "only stopped (yes) or started (no) buses")
        ->type_name("yes|no");
    busesCmd->add_flag("--invert", busInvert, "invert the filter");
    PagingFlags busPaging;
    busPaging.Add(busesCmd);

    auto* blockedCmd = app.add_subcommand("blocked", "tell whether any signal is blocked");
    auto* unblockCmd = app.add_subcommand("unblock-all", "unblock all signals");
    auto* reconfigureCmd =
        app.add_subcommand("reconfigure", "ask the IO system to reconfigure itself");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return UsageError(e.what());
    }

    const Format format = json ? Format::Json : csv ? Format::Csv : Format::Table;
    SearchRequest request;
    FilterStrings keep1, keep2, keepOne;
    PagingFlags* flags = nullptr;
    if (signalsCmd->parsed()) {
        request.kind = extended ? RecordKind::SignalsEx : RecordKind::Signals;
        if (auto err = first.Build(&request.signal1, &keep1); !err.empty()) return UsageError(err);
        if (auto err = second.Build(&request.signal2, &keep2); !err.empty()) return UsageError(err);
        flags = &signalPaging;
    } else if (unitsCmd->parsed()) {
        request.kind = RecordKind::Units;
        ZelIOUnitSearchProperties& p = request.unit;
        p.bInvertedSearch = unitInvert ? 1 : 0;
        if (unitName) p.method |= 0x01, p.name = Keep(keepOne.name, *unitName);
        if (unitType) p.method |= 0x02, p.type = Keep(keepOne.type, *unitType);
        if (unitBus) p.method |= 0x04, p.bus = Keep(keepOne.bus, *unitBus);
        if (unitDisabled) {
            const auto b = ParseYesNo(*unitDisabled);
            if (!b) return UsageError("--disabled takes yes or no");
            p.method |= 0x08, p.disabled = *b ? 1 : 0;
        }
        flags = &unitPaging;
    } else if (busesCmd->parsed()) {
        request.kind = RecordKind::Buses;
        ZelIOBusSearchProperties& p = request.bus;
        p.bInvertedSearch = busInvert ? 1 : 0;
        if (busName) p.method |= 0x01, p.name = Keep(keepOne.name, *busName);
        if (busType) p.method |= 0x02, p.type = Keep(keepOne.type, *busType);
        if (busStopped) {
            const auto b = ParseYesNo(*busStopped);
            if (!b) return UsageError("--stopped takes yes or no");
            p.method |= 0x04, p.stopped = *b ? 1 : 0;
        }
        flags = &busPaging;
    }

    Session session;
    std::string why;
    if (const HRESULT hr = session.Open(url, &why); FAILED(hr))
        return Fail(session, "connecting to " + url, hr, why);

    ZelInParams rip{};
    rip.callType = Sync;
    rip.timeOut = timeoutMs;
    if (blockedCmd->parsed()) {
        LONG blocked = 0;
        if (const HRESULT hr = session.system()->IsAnySignalBlocked(&rip, &blocked); FAILED(hr))
            return Fail(session, "asking for the block status", hr);
        WriteFields(format, stdout, {{"blocked", true}, {"value", true}},
                    {blocked ? "true" : "false", std::to_string(blocked)});
        return 0;
    }
    if (unblockCmd->parsed() || reconfigureCmd->parsed()) {
        const bool unblock = unblockCmd->parsed();
        const HRESULT hr = unblock ? session.system()->UnblockAllSignals(&rip)
                                   : session.system()->Reconfigure(&rip);
        if (FAILED(hr))
            return Fail(session, unblock ? "unblocking all signals" : "reconfiguring", hr);
        WriteFields(format, stdout, {{"result", false}}, {"ok"});
        return 0;
    }

    PagingOptions paging;
    paging.pageSize = flags->pageSize;
    paging.limit = flags->limit;
    paging.async = flags->async;
    paging.timeoutMs = timeoutMs;
    paging.progress = isatty(fileno(stderr)) != 0;
    if (flags->count) {
        LONG count = 0;
        const SearchOutcome out = CountRecords(session, request, paging, &count);
        if (FAILED(out.hr)) return Fail(session, out.operation, out.hr, out.text);
        WriteFields(format, stdout, {{"count", true}}, {std::to_string(count)});
        return 0;
    }
    RecordWriter writer(format, stdout, ColumnsOf(request.kind));
    const SearchOutcome out = RunSearch(session, request, paging, writer);
    if (FAILED(out.hr)) return Fail(session, out.operation, out.hr, out.text);
    return 0;
}
