// What a zelio command is made of, so that a command is one entry in main's table: its name, its
// options, and what it does on each controller. The runner calls it on every controller in
// parallel, reports each controller's failure on its own lines and combines the exit statuses.
#pragma once

#include "tools/zelio/Output.h"
#include "tools/zelio/Session.h"
#include "tools/zelio/Targets.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zelio {

// Exit statuses, as --help and the man page list them.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;        // a request or a controller failed
constexpr int kExitUsage = 2;          // wrong usage
constexpr int kExitBlocked = 3;        // blocked: some signal is blocked
constexpr int kExitInterrupted = 130;  // Ctrl+C or SIGTERM

// The options before the command.
struct GlobalOptions {
    std::vector<std::string> urls;
    ULONG timeoutMs = 0;
    Format format = Format::Table;
    TimeStyle time = TimeStyle::Local;
    bool timeGiven = false;
    bool verbose = false;
    bool colour = false;    // stdout is a terminal and NO_COLOR is not set
    bool progress = false;  // stderr is a terminal
};

// What one controller's run came to.
struct Outcome {
    HRESULT hr = S_OK;
    std::string operation;   // what failed, "searching signals"
    std::string text;        // its text; empty for the object's last error text
    long long records = -1;  // records that arrived before a failure; -1 when not a listing
    int status = kExitOk;    // the exit status on success
    bool interrupted = false;

    static Outcome Failed(HRESULT hr, std::string operation) {
        Outcome out;
        out.hr = hr;
        out.operation = std::move(operation);
        return out;
    }
};

class Context {
  public:
    Context(const GlobalOptions& options, Targets targets)
        : options_(options), targets_(std::move(targets)) {}

    const GlobalOptions& options() const { return options_; }
    // --timeout for the client layer's calls.
    zel::client::CallOptions Call() const {
        return {std::chrono::milliseconds(options_.timeoutMs)};
    }
    bool several() const { return targets_.several; }
    const Targets& targets() const { return targets_; }
    // The output options for this run.
    OutputOptions Output() const;
    // Runs body on every controller at once, each with its own bound session; failures are
    // reported on standard error as they happen. With `ordered`, the controllers write into it
    // in the order given. Returns the exit status: interrupted, else a failure if any controller
    // failed, else the highest status of the others.
    int ForEach(const std::function<Outcome(Session&, const Target&)>& body,
                RecordWriter* ordered) const;

  private:
    const GlobalOptions& options_;
    Targets targets_;
};

// An error text for people: the message without the trace sites ("ZelIOSystemImpl[3020]; ") that
// the library adds, which only -v shows.
struct PlainText {
    std::string message;
    std::string trace;  // the sites, "" when the text has none
};
PlainText SplitTrace(const std::string& text);
// A text about target as its user knows it: an endpoint by its URL, no trace sites.
std::string ForPeople(const std::string& text, const Target& target);

using Runner = std::function<int(const Context&)>;

struct Command {
    std::string name;
    std::string summary;
    // Adds the command's options to cmd; returns what runs it once the line is parsed.
    std::function<Runner(CLI::App& cmd)> define;
};

// The tables of commands; main registers them in this order.
std::vector<Command> SearchCommands();  // signals, units, buses
std::vector<Command> StatusCommands();  // blocked, unblock-all, reconfigure

}  // namespace zelio
