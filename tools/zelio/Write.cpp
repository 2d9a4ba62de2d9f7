/*
 * Reads signals by name and writes one signal, printing records in both cases through ReadNames. A
 * write checks its number first, then for each controller writes the signal and reads it back, so
 * the output comes from the controller and not from the command line. The arguments live in shared
 * storage that the option parser fills and the runner reads later.
 */
#include "tools/zelio/Write.h"

#include "tools/zelio/Records.h"

#include <charconv>
#include <cstdio>
#include <memory>

namespace zelio {
namespace {

namespace zc = zel::client;

// Reads each name in turn into writer; the first that fails ends this controller's run with it.
Outcome ReadNames(Session& session, const Target& target, const std::vector<std::string>& names,
                  const Context& ctx, RecordWriter& writer) {
    // Collected first and written as one page: if the third of three names fails, the two already
    // read are not printed.
    std::vector<zc::SignalEx> records;
    for (const std::string& name : names) {
        zc::Result<zc::SignalEx> read = session.io().Read(name, ctx.Call());
        if (!read) return Outcome::Failed(read.hr(), "reading " + name);
        records.push_back(std::move(read.value()));
    }
    writer.WritePage(target.label, records.data(), records.size());
    return {};
}

Command ReadCommand() {
    return {"read", "read signals by their exact names: value, time and quality of each",
            [](CLI::App& cmd) -> Runner {
                auto names = std::make_shared<std::vector<std::string>>();
                // TakeAll keeps every NAME in the order given; a name given twice is read twice.
                cmd.add_option("NAME", *names, "a signal's exact name; may be given several times")
                    ->required()
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                return [names](const Context& ctx) {
                    RecordWriter writer(stdout, ctx.Output());
                    const int status = ctx.ForEach(
                        [&](Session& session, const Target& target) {
                            return ReadNames(session, target, *names, ctx, writer);
                        },
                        &writer);
                    writer.Finish(status == kExitFailure);
                    return status;
                };
            }};
}

struct WriteArgs {
    std::string name;
    std::string value;
};

Command WriteCommand() {
    return {"write",
            "write one signal (DI, DO 0 or 1; GI, GO an unsigned integer; AI, AO a number) and "
            "show what it holds afterwards",
            [](CLI::App& cmd) -> Runner {
                auto args = std::make_shared<WriteArgs>();
                cmd.add_option("NAME", args->name, "the signal's exact name")->required();
                cmd.add_option("VALUE", args->value, "the value, a decimal number")->required();
                return [args](const Context& ctx) {
                    double value = 0;
                    const char* end = args->value.data() + args->value.size();
                    // from_chars ignores the locale and stops at the first character that does not
                    // fit, so the whole text is a number only if ptr reached end: "1.5x" stops at
                    // the x, "1,5" at the comma, and both are refused. A number too large for a
                    // double shows in ec.
                    const auto parsed = std::from_chars(args->value.data(), end, value);
                    if (args->value.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
                        std::fprintf(stderr, "zelio: VALUE must be a decimal number, not '%s'\n",
                                     args->value.c_str());
                        // Leaves before any session is used, so a refused value changes nothing on
                        // any controller.
                        return kExitUsage;
                    }
                    RecordWriter writer(stdout, ctx.Output());
                    const int status = ctx.ForEach(
                        [&](Session& session, const Target& target) {
                            const zc::Result<void> written =
                                session.io().Write(args->name, value, ctx.Call());
                            if (!written)
                                return Outcome::Failed(written.hr(), "writing " + args->name);
                            // A failed read-back is reported as "reading NAME", although the write
                            // has been done by then.
                            return ReadNames(session, target, {args->name}, ctx, writer);
                        },
                        &writer);
                    writer.Finish(status == kExitFailure);
                    return status;
                };
            }};
}

}  // namespace

std::vector<Command> AccessCommands() {
    return {ReadCommand(), WriteCommand()};
}

}  // namespace zelio
