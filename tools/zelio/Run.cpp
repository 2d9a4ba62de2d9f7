/*
 * Runs a command's body against the chosen controllers, each in its own session, and reduces the
 * results to one exit status. Several targets run at once on their own threads, while a single one
 * runs on the caller's. A failed Outcome is turned into lines for stderr: the controller's alias
 * is first replaced by its label, then trace sites are split from the message. When a writer is
 * passed for ordered output, its order is set before any thread starts, and each target gives up
 * its turn when it ends.
 */
#include "tools/zelio/Command.h"
#include "tools/zelio/Search.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zelio {
namespace {

bool IsSiteChar(char c) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The connection names an endpoint's controller by the name this process gave it; the user knows
// it by its URL.
std::string NamedByUrl(std::string text, const Target& target) {
    // An empty alias would make the search text a bare pair of quotes, and each such pair in the
    // message would become the label.
    if (target.alias.empty()) return text;
    const std::string quoted = "\"" + target.alias + "\"";
    // The longer form goes first. If the quoted alias were replaced first, "controller ... at "
    // would no longer match and the label would stay in front of the address.
    for (const std::string& from : {"controller " + quoted + " at ", quoted}) {
        const std::string to = from == quoted ? target.label : "controller at ";
        // Stepping past the replacement keeps the loop finite even if the label itself contains
        // the quoted alias.
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    }
    return text;
}

// Each failure goes out whole, so that controllers failing at once do not mix their lines; every
// line names its controller. The trace sites only under -v.
void ReportFailure(const Target& target, const Outcome& out, const std::string& objectText,
                   const std::string& reason, bool verbose) {
    static std::mutex lock;
    const std::string prefix = "zelio: " + target.label + ": ";
    const PlainText text = SplitTrace(NamedByUrl(out.text.empty() ? objectText : out.text, target));
    std::string message =
        prefix + out.operation +
        " failed: " + (text.message.empty() ? std::string("(no error text)") : text.message) + "\n";
    if (!reason.empty())
        message += prefix + "the connection component says: " + ForPeople(reason, target) + "\n";
    if (out.hr == E_INVALIDARG)
        if (const std::string hint = UrlFormHint(target.url); !hint.empty())
            message += prefix + hint + "\n";
    if (out.records > 0)
        message += prefix + std::to_string(out.records) + " records arrived before the failure\n";
    message += prefix + "result " + zel::client::DescribeResult(out.hr) + "\n";
    if (verbose && !text.trace.empty()) message += prefix + "trace " + text.trace + "\n";
    std::lock_guard<std::mutex> hold(lock);
    // Records already buffered for stdout come out before the failure that followed them.
    std::fflush(stdout);
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Example: "open failed: Foo[12]; Bar[7]; " gives the message "open failed" and the trace
// "Foo[12]; Bar[7];".
PlainText SplitTrace(const std::string& text) {
    // A site is NAME[LINE]; and a space, as the library's object base writes them.
    PlainText out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('[', i);
        // Walks back over the name before the bracket, but not past i, so text already consumed is
        // not taken twice.
        size_t start = open;
        while (start != std::string::npos && start > i && IsSiteChar(text[start - 1])) --start;
        size_t close = open == std::string::npos ? open : text.find("];", open);
        const bool site = close != std::string::npos && start < open && close > open + 1 &&
                          std::all_of(text.begin() + static_cast<long>(open) + 1,
                                      text.begin() + static_cast<long>(close), [](char c) {
                                          return std::isdigit(static_cast<unsigned char>(c));
                                      });
        if (!site) {
            // Not a site: copies up to and including the bracket, so i moves on and a later site
            // is still found. In "a[x] b[3];" the first bracket is kept as text and b[3]; becomes
            // trace.
            const size_t upTo = open == std::string::npos ? text.size() : open + 1;
            out.message.append(text, i, upTo - i);
            i = upTo;
            continue;
        }
        out.message.append(text, i, start - i);
        out.trace += (out.trace.empty() ? "" : " ") + text.substr(start, close + 2 - start);
        i = close + 2;
        if (i < text.size() && text[i] == ' ') ++i;
    }
    // A message that led into the trace ("...connection:") ends where the trace began.
    while (!out.message.empty() &&
           (out.message.back() == ' ' || out.message.back() == ':' || out.message.back() == ';'))
        out.message.pop_back();
    return out;
}

std::string ForPeople(const std::string& text, const Target& target) {
    return SplitTrace(NamedByUrl(text, target)).message;
}

OutputOptions Context::Output() const {
    OutputOptions o;
    o.format = options_.format;
    o.time = options_.timeGiven                 ? options_.time
             : options_.format == Format::Table ? TimeStyle::Local
                                                : TimeStyle::Utc;
    o.controllerColumn = targets_.several;
    o.colour = options_.colour && options_.format == Format::Table;
    return o;
}

int Context::ForEach(const std::function<Outcome(Session&, const Target&)>& body,
                     RecordWriter* ordered) const {
    // Each thread writes only its own element, so no lock is needed; the values are read after the
    // joins.
    std::vector<int> statuses(targets_.list.size(), kExitOk);
    if (ordered) {
        std::vector<std::string> labels;
        for (const Target& t : targets_.list) labels.push_back(t.label);
        ordered->Order(std::move(labels), Interrupted);
    }
    auto one = [&](size_t i) {
        const Target& target = targets_.list[i];
        Session session;
        Outcome out;
        std::string reason;
        out.hr = session.Open(target.url, &out.text, &reason);
        if (FAILED(out.hr)) {
            out.operation = "connecting";
        } else {
            out = body(session, target);
        }
        // Tested before the result code, so an interrupted body is not reported as a failure even
        // if its code says so.
        if (out.interrupted) {
            statuses[i] = kExitInterrupted;
        } else if (FAILED(out.hr)) {
            ReportFailure(target, out, session.ErrorText(), reason, options_.verbose);
            statuses[i] = kExitFailure;
        } else {
            statuses[i] = out.status;
        }
        // Reached after success, failure and interruption alike; without it, controllers later in
        // the order would keep waiting for this one's turn.
        if (ordered) ordered->Done(target.label);
    };
    if (targets_.list.size() == 1) {
        one(0);
    } else {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < targets_.list.size(); ++i) threads.emplace_back(one, i);
        for (std::thread& t : threads) t.join();
    }
    if (Interrupted()) return kExitInterrupted;
    // Failure is looked for by itself, so it wins over any other status whatever their numeric
    // order.
    if (std::count(statuses.begin(), statuses.end(), kExitFailure)) return kExitFailure;
    return *std::max_element(statuses.begin(), statuses.end());
}

}  // namespace zelio
