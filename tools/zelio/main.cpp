// zelio: searches, reads, writes and watches the IO system of a controller — signals, units and
// buses — through the library's public interfaces, as any application would; serves it to a
// browser and bridges it to an MQTT broker.
#include "tools/zelio/Bridge.h"
#include "tools/zelio/Command.h"
#include "tools/zelio/Docs.h"
#include "tools/zelio/Search.h"
#include "tools/zelio/Serve.h"
#include "tools/zelio/SimState.h"
#include "tools/zelio/Verbose.h"
#include "tools/zelio/Watch.h"
#include "tools/zelio/Write.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#ifndef ZELIO_VERSION
// Has to be a string literal, because main joins it to "zelio " by placing the two side by side.
#define ZELIO_VERSION "0"
#endif

namespace {

using namespace zelio;

// Every command, in the order of the help. A new command is one more table.
std::vector<Command> AllCommands() {
    std::vector<Command> all;
    for (auto table : {SearchCommands, StatusCommands, AccessCommands, WatchCommands, SimCommands,
                       BridgeCommands, ServeCommands})
        for (Command& c : table()) all.push_back(std::move(c));
    return all;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "zelio: %s\nRun 'zelio --help' for usage.\n", message.c_str());
    return kExitUsage;
}

// The first word that is not an option or an option's value: the command the user meant.
std::string FirstWord(int argc, char** argv, const std::set<std::string>& takesValue) {
    // Runs on the raw arguments before the parser does. In "--timeout 500 wach" the 500 is skipped
    // as the option's value and "wach" is returned; with only options the result is empty.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (a.empty() || a[0] != '-') return a;
        // "--url=X" carries its value in the same word, so only the separate form skips the next
        // one.
        if (a.find('=') == std::string::npos && takesValue.count(a)) ++i;
    }
    return {};
}

// Edits to turn a into b (insertions, deletions, substitutions).
size_t Distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The option words of app that a user types, and whether each takes a value.
void OptionWords(CLI::App& app, std::map<std::string, bool>* words) {
    for (const CLI::Option* opt : app.get_options()) {
        const bool value = opt->get_type_size() != 0;
        for (const std::string& s : opt->get_snames()) (*words)["-" + s] = value;
        for (const std::string& l : opt->get_lnames()) (*words)["--" + l] = value;
    }
}

// The first option of the line that neither zelio nor the command has, with the nearest one it
// has when that is a near miss: "unknown option '--jsn'; did you mean --json?". "" when every
// option is known.
std::string UnknownOption(int argc, char** argv, CLI::App& app, CLI::App* command) {
    std::map<std::string, bool> known;
    OptionWords(app, &known);
    if (command) OptionWords(*command, &known);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-') continue;
        // -n3 and --name=x are the option -n and --name.
        const std::string word = a[1] == '-' ? a.substr(0, a.find('=')) : a.substr(0, 2);
        if (const auto it = known.find(word); it != known.end()) {
            if (it->second && word == a) ++i;  // its value, which may start with '-'
            continue;
        }
        // A near miss: the start of a name (--ty), a long name a letter or two off (--jsn), a
        // short one in the other case (-N); beyond that a suggestion would be a guess.
        std::string best;
        size_t bestDistance = 3;
        for (const auto& [name, value] : known) {
            size_t d = name.starts_with(word) ? 0 : Distance(word, name);
            if (word.size() == 2)
                d = name.size() == 2 && std::tolower(name[1]) == std::tolower(word[1]) ? 1 : 3;
            if (d < bestDistance) best = name, bestDistance = d;
        }
        return "unknown option '" + word + "'" +
               (best.empty() ? "" : "; did you mean " + best + "?");
    }
    return {};
}

bool Present(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as absent.
    return v && *v;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "zelio: search, read, write and watch the IO system of a robot controller: its "
        "signals, units and buses.",
        "zelio"};
    app.set_version_flag("-V,--version", "zelio " ZELIO_VERSION);
    // As Linux tools do: a repeated option's last value wins (--url and operands gather instead).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.require_subcommand(1);
    app.fallthrough();

    GlobalOptions g;
    bool json = false, ndjson = false, csv = false, man = false;
    std::string time, completion;
    app.add_option("--url", g.urls,
                   "the controller: /NAME/IOSYSTEM, a pattern over the configured names, or an "
                   "endpoint tcp://host:port, tls://host:port[,ca=FILE|,fingerprint=SHA256:...], "
                   "sim, sim:FILE; may be repeated (default: ZELIO_URL, "
                   "else /sim/IOSYSTEM, the embedded virtual controller)")
        ->type_name("URL")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--timeout", g.timeoutMs,
                   "per-request timeout in milliseconds (default: the connection's)")
        ->type_name("MS");
    auto* jsonFlag = app.add_flag("--json", json,
                                  "write JSON: one array of objects, for every command and however "
                                  "many controllers");
    auto* ndjsonFlag = app.add_flag("--ndjson", ndjson, "write NDJSON: one JSON object per line")
                           ->excludes(jsonFlag);
    app.add_flag("--csv", csv, "write CSV")->excludes(jsonFlag)->excludes(ndjsonFlag);
    app.add_option("--time", time, "times as ms, utc or local (default: local in tables, utc else)")
        ->type_name("ms|utc|local")
        ->check(CLI::IsMember({"ms", "utc", "local"}).description(""));
    app.add_flag("-v,--verbose", g.verbose,
                 "show each request on standard error: command, options, answer, time taken");
    app.add_option("--completion", completion, "print the completion script for bash, zsh or fish")
        ->type_name("SHELL")
        ->check(CLI::IsMember({"bash", "zsh", "fish"}).description(""));
    app.add_flag("--man", man, "print the man page");
    bool controllers = false;
    app.add_flag("--controllers", controllers,
                 "print the URLs of the configured controllers, one a line (what --url completes)");

    std::vector<Command> commands = AllCommands();
    std::vector<std::pair<CLI::App*, Runner>> runners;
    std::set<std::string> names;
    for (Command& c : commands) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        runners.emplace_back(sub, c.define(*sub));
        names.insert(c.name);
    }

    // After the commands, which would take it over.
    app.footer(HelpFooter());
    for (auto& [sub, run] : runners) sub->footer(GlobalOptionsHelp(app));

    const std::string word =
        FirstWord(argc, argv, {"--url", "--timeout", "--time", "--completion"});
    if (!word.empty() && !names.count(word)) {
        std::string list;
        for (const Command& c : commands) list += (list.empty() ? "" : ", ") + c.name;
        return UsageError("unknown command '" + word + "'; the commands are: " + list);
    }
    // --completion and --man stand alone.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--man" || a == "--controllers" || a == "--completion" ||
            a.starts_with("--completion=")) {
            app.require_subcommand(0);
            break;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        CLI::App* command = nullptr;
        for (auto& [sub, run] : runners)
            if (sub->get_name() == word) command = sub;
        const std::string unknown = UnknownOption(argc, argv, app, command);
        return UsageError(unknown.empty() ? e.what() : unknown);
    }
    if (man) {
        std::fputs(ManPage(app, ZELIO_VERSION).c_str(), stdout);
        return kExitOk;
    }
    if (controllers) {
        std::string why;
        const std::vector<std::string> urls = ConfiguredUrls(&why);
        if (!why.empty()) {
            std::fprintf(stderr, "zelio: %s\n", why.c_str());
            return kExitFailure;
        }
        for (const std::string& url : urls) std::printf("%s\n", url.c_str());
        return kExitOk;
    }
    if (!completion.empty()) {
        std::fputs(Completion(app, completion).c_str(), stdout);
        return kExitOk;
    }

    g.format = json ? Format::Json : ndjson ? Format::Ndjson : csv ? Format::Csv : Format::Table;
    g.timeGiven = !time.empty();
    g.time = time == "ms" ? TimeStyle::Ms : time == "utc" ? TimeStyle::Utc : TimeStyle::Local;
    g.colour = isatty(fileno(stdout)) != 0 && !Present("NO_COLOR");
    g.progress = isatty(fileno(stderr)) != 0;
    if (g.urls.empty())
        g.urls.push_back(Present("ZELIO_URL") ? std::getenv("ZELIO_URL") : kDefaultUrl);

    if (std::string why; !KeepSimState(&why)) {
        std::fprintf(stderr, "zelio: %s\n", why.c_str());
        return kExitFailure;
    }
    Targets targets;
    if (std::string why; !ResolveTargets(g.urls, &targets, &why)) return UsageError(why);
    const zel::client::Runtime runtime;
    if (std::string why; g.verbose && !ShowRequests(&why)) {
        std::fprintf(stderr, "zelio: %s\n", why.c_str());
        return kExitFailure;
    }
    const Context context(g, std::move(targets));
    CatchInterrupts();
    for (auto& [sub, run] : runners) {
        if (!sub->parsed()) continue;
        try {
            return run(context);
        } catch (const CLI::ValidationError& e) {
            return UsageError(e.what());
        }
    }
    return UsageError("a command is required");
}
