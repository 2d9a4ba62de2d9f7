/*
 * Runs one command body against each target over a session of its own and folds the results into
 * one exit status. The body is called only once its session has opened; a failure in either step
 * is reported on standard error. A single target runs on the calling thread, several run on one
 * thread each, and the statuses are compared only after all have been joined.
 */
#include "tools/zelio/Command.h"
#include "tools/zelio/Search.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zelio {
namespace {

// Each failure goes out whole, so that controllers failing at once do not mix their lines; with
// several controllers every line names its controller.
void ReportFailure(bool several, const Target& target, const Outcome& out,
                   const std::string& objectText, const std::string& reason) {
    static std::mutex lock;
    const std::string prefix = "zelio: " + (several ? target.label + ": " : std::string());
    // Text that came with the outcome wins over the session object's error text.
    const std::string& text = out.text.empty() ? objectText : out.text;
    std::string message = prefix + out.operation +
                          " failed: " + (text.empty() ? std::string("(no error text)") : text) +
                          "\n";
    if (!reason.empty()) message += prefix + "the connection component says: " + reason + "\n";
    if (out.hr == E_INVALIDARG)
        if (const std::string hint = UrlFormHint(target.url); !hint.empty())
            message += prefix + hint + "\n";
    if (out.records > 0)
        message += prefix + std::to_string(out.records) + " records arrived before the failure\n";
    message += prefix + "result " + zel::client::DescribeResult(out.hr) + "\n";
    std::lock_guard<std::mutex> hold(lock);
    // Records already printed go out first, so that they do not appear after the failure that
    // ended them.
    std::fflush(stdout);
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

OutputOptions Context::Output(bool lone) const {
    OutputOptions o;
    o.format = options_.format;
    // A time style given by the user wins; otherwise tables show local time and the other formats
    // UTC.
    o.time = options_.timeGiven                 ? options_.time
             : options_.format == Format::Table ? TimeStyle::Local
                                                : TimeStyle::Utc;
    o.controllerColumn = targets_.several;
    o.colour = options_.colour && options_.format == Format::Table;
    o.lone = lone && !targets_.several;
    return o;
}

int Context::ForEach(const std::function<Outcome(Session&, const Target&)>& body) const {
    // Sized before the threads start and never resized: each thread writes only its own element,
    // so no lock is needed.
    std::vector<int> statuses(targets_.list.size(), kExitOk);
    auto one = [&](size_t i) {
        const Target& target = targets_.list[i];
        Session session;
        Outcome out;
        std::string reason;
        out.hr = session.Open(target.url, &out.text, &reason);
        if (FAILED(out.hr)) {
            out.operation = "connecting to " + target.label;
        } else {
            out = body(session, target);
        }
        // Tested before hr, because an interrupted search can come back with S_OK and would
        // otherwise count as finished.
        if (out.interrupted) {
            statuses[i] = kExitInterrupted;
        } else if (FAILED(out.hr)) {
            ReportFailure(targets_.several, target, out, session.ErrorText(), reason);
            statuses[i] = kExitFailure;
        } else {
            statuses[i] = out.status;
        }
    };
    if (targets_.list.size() == 1) {
        one(0);
    } else {
        std::vector<std::thread> threads;
        // Each thread gets a copy of the lambda, but its captures refer to this call's locals, so
        // the joins must come before the return.
        for (size_t i = 0; i < targets_.list.size(); ++i) threads.emplace_back(one, i);
        for (std::thread& t : threads) t.join();
    }
    if (Interrupted()) return kExitInterrupted;
    // Looked for by name, so that a failure decides the result even if another target's status is
    // a larger number.
    if (std::count(statuses.begin(), statuses.end(), kExitFailure)) return kExitFailure;
    return *std::max_element(statuses.begin(), statuses.end());
}

}  // namespace zelio
