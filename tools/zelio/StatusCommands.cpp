// blocked, unblock-all and reconfigure: one request per controller, one result.
#include "tools/zelio/Command.h"

#include <memory>
#include <mutex>

namespace zelio {
namespace {

// Called inside each controller's run, so every request has its own params and none is shared
// between runs.
ZelInParams SyncCall(const Context& ctx) {
    ZelInParams rip{};
    rip.callType = Sync;  // spelled out: a zeroed ZelInParams asks for an asynchronous call
    rip.timeOut = ctx.options().timeoutMs;
    return rip;
}

Command BlockedCommand() {
    return {"blocked", "tell whether any signal is blocked (exit status 0: none, 3: some)",
            [](CLI::App& cmd) -> Runner {
                // The flag's storage is shared: the option parser writes it after this setup
                // function has returned, and the runner reads it later still.
                auto quiet = std::make_shared<bool>(false);
                cmd.add_flag("-q,--quiet", *quiet, "print nothing; only the exit status tells");
                return [quiet](const Context& ctx) {
                    RecordWriter writer(stdout, ctx.Output());
                    const bool plain = ctx.options().format == Format::Table;
                    // Guards only the printf of the table form; the other forms write through
                    // writer.
                    std::mutex lock;
                    const int status = ctx.ForEach(
                        [&](Session& session, const Target& target) {
                            ZelInParams rip = SyncCall(ctx);
                            LONG blocked = 0;
                            const HRESULT hr = session.system()->IsAnySignalBlocked(&rip, &blocked);
                            if (FAILED(hr))
                                return Outcome::Failed(hr, "asking for the block status");
                            const BlockedResult result{blocked != 0};
                            // Quiet wins over the format: nothing is written, but the status below
                            // is still set.
                            if (*quiet) {
                            } else if (plain) {
                                // printf goes past WritePage, so the turn is asked of the writer
                                // first and the lock is taken only after it; waiting with the lock
                                // held could keep the run whose turn it is from printing.
                                writer.WaitTurn(target.label);
                                std::lock_guard<std::mutex> hold(lock);
                                std::printf("%s%s\n",
                                            ctx.several() ? (target.label + ": ").c_str() : "",
                                            result.blocked ? "some signals are blocked"
                                                           : "no signal is blocked");
                            } else {
                                writer.WritePage(target.label, &result, 1);
                            }
                            Outcome out;
                            // A blocked signal is an answer, not a failure: it gives its own exit
                            // status, while a failed call has already left through
                            // Outcome::Failed.
                            out.status = result.blocked ? kExitBlocked : kExitOk;
                            return out;
                        },
                        &writer);
                    // Finish belongs to the record forms alone; quiet and table runs gave the
                    // writer no page.
                    if (!*quiet && !plain) writer.Finish(status == kExitFailure);
                    return status;
                };
            }};
}

// A command without an answer to decode.
Command SetCommand(const char* name, const char* summary, const char* operation,
                   HRESULT (STDMETHODCALLTYPE IZelIOSystem::*call)(ZelInParams*)) {
    // Both lambdas keep the bare operation pointer, so callers must pass text that lives as long
    // as the runner, such as the literals in StatusCommands.
    return {name, summary, [operation, call](CLI::App&) -> Runner {
                return [operation, call](const Context& ctx) {
                    RecordWriter writer(stdout, ctx.Output());
                    const int status = ctx.ForEach(
                        [&](Session& session, const Target& target) {
                            ZelInParams rip = SyncCall(ctx);
                            // The method is picked by member pointer, so one body serves both
                            // commands; it can call only methods that take nothing but the params.
                            const HRESULT hr = (session.system()->*call)(&rip);
                            if (FAILED(hr)) return Outcome::Failed(hr, operation);
                            const DoneResult done;
                            writer.WritePage(target.label, &done, 1);
                            return Outcome{};
                        },
                        &writer);
                    writer.Finish(status == kExitFailure);
                    return status;
                };
            }};
}

}  // namespace

std::vector<Command> StatusCommands() {
    return {BlockedCommand(),
            SetCommand("unblock-all", "unblock all signals", "unblocking all signals",
                       &IZelIOSystem::UnblockAllSignals),
            SetCommand("reconfigure", "ask the IO system to reconfigure itself", "reconfiguring",
                       &IZelIOSystem::Reconfigure)};
}

}  // namespace zelio
