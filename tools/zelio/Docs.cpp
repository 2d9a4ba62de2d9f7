/*
 * Builds the long help, the man page and the shell completions as strings, from the text tables
 * here and from the options and commands registered in the CLI::App. Names, types and descriptions
 * of options are read from the app at the time of the call, so the commands must be registered
 * before. Visible and Operands pick what is shown; Listed and Wrapped lay it out for the terminal,
 * Roff escapes it for the man page, and Completion writes one script per shell. No state is kept
 * between calls, and printing is left to the caller.
 */
#include "tools/zelio/Docs.h"

#include "tools/zelio/Command.h"

#include <algorithm>
#include <sstream>

namespace zelio {
namespace {

// A row of a table: what is set off in the first column or in bold, then its explanation. Rows are
// printed in table order.
struct Entry {
    const char* name;
    const char* text;
};

// Shared by HelpFooter and ManPage. ManPage prints these names without Roff, which works as long
// as they hold no hyphen and no backslash.
const Entry kEnvironment[] = {
    {"ZELIO_URL", "the default for --url"},
    {"ZELIO_CONTROLLERS",
     "controller names and their endpoints, name=endpoint;... (over the settings file)"},
    {"ZELIO_CONFIG", "another settings file instead of the per-user one"},
    {"ZELIO_STATE_FILES",
     "embedded controllers' state files, name=FILE;... (over the settings file's [state-files])"},
    {"ZELIO_TIMEOUT_MS", "the per-request timeout (default 10000)"},
    {"ZELIO_CONNECT_TIMEOUT_MS", "the timeout for connecting (default 3000)"},
    {"ZELIO_TRACE",
     "1 traces on standard error what the library and the connection component do, a line each "
     "with the time: binding (Init), link open, greeting and close, each request and its answer's "
     "header, watch restarts"},
    {"NO_COLOR", "set and not empty: no colour, also on a terminal"},
};

const Entry kFiles[] = {
    {"~/.config/zelio/connection.ini",
     "the settings file ($XDG_CONFIG_HOME/zelio/connection.ini; on Windows "
     "%APPDATA%\\zelio\\connection.ini): [controllers] name = endpoint, [connection] timeout-ms, "
     "connect-timeout-ms, [users] name = USER SECRET-FILE, [grants] name = read, write, state, sim "
     "(what an embedded controller lets that name do; default all), [state-files] name = FILE "
     "(where "
     "an embedded controller keeps its cell's values, blocked states and mode between runs)"},
};

// The code is kept as a number taken from the kExit constants, so the printed value follows a
// change of the constant.
struct Status {
    int code;
    const char* text;
};

// The texts are kept by hand: a new exit status needs a row here to appear in the help and the man
// page.
const Status kStatuses[] = {
    {kExitOk,
     "success; also a search that matches nothing (an empty result); blocked: nothing "
     "is blocked"},
    {kExitFailure,
     "a request failed, or a controller could not be reached (each failure is "
     "reported, the other controllers still run)"},
    {kExitUsage, "wrong usage"},
    {kExitBlocked, "blocked: some signal is blocked"},
    {kExitInterrupted, "interrupted by Ctrl+C or SIGTERM (JSON output is still complete)"},
};

// One paragraph without line breaks, as Wrapped breaks it for the terminal and roff fills it in
// the man page. The pieces are joined by the compiler as they stand, so each needs its own space
// at the seam.
const char kUrlText[] =
    "--url takes an IO-system URL, /NAME/IOSYSTEM, where NAME is a controller of ZELIO_CONTROLLERS "
    "or the settings file; a pattern over those names (--url '/cell*/IOSYSTEM'); or an endpoint: "
    "tcp://host:port, tls://host:port (with ,ca=FILE or ,fingerprint=SHA256:... after it), sim "
    "(the embedded virtual controller on the sample cell), sim:FILE (on a cell file). --url may be "
    "given several times; the command then runs on all controllers at once and "
    "every record names its controller. The default, /sim/IOSYSTEM, keeps its cell between "
    "commands in a per-user state file (sim.state beside the settings file), so that what write "
    "changes the next command reads; 'zelio sim reset' starts it afresh. The endpoints sim and "
    "sim:FILE live inside each zelio process: what one run changes is gone for the next, as for "
    "any embedded controller unless the settings file keeps its cell in a state file "
    "([state-files] NAME = FILE, reached as --url /NAME/IOSYSTEM).";

// What each output format of a watch is, for the man page's watch section and the help.
const Entry kWatchFormats[] = {
    {"table",
     "a row per record, its first column the kind: full (the first set, every watched signal), "
     "change (a signal that changed, with its latest state), resumed (every signal again after the "
     "controller was lost and came back); the columns keep their widths as values change"},
    {"--json",
     "one array of those records, complete however the watch ends (--changes, "
     "--duration, Ctrl+C, SIGTERM)"},
    {"--ndjson", "one record a line, written as each batch arrives"},
    {"--csv", "a header line, then a line per record"},
};

const char kWatchRecordText[] =
    "Every record has kind and coalesced (the changes of its batch folded into its records beyond "
    "one per signal: a slow reader sees the latest state, not every step), then the signal's "
    "extended fields. Standard error says when a watch is interrupted and when it resumes.";

// Used by the man page alone. The first string is a whole command line, quoted as a shell needs
// it.
const Entry kExamples[] = {
    {"zelio signals -n 'di_*' -t di,do", "the digital signals whose names start with di_"},
    {"zelio read do_lamp_fault di_door_closed", "two signals by their exact names"},
    {"zelio write do_lamp_fault 1", "write a signal and show what it holds afterwards"},
    {"zelio sim reset", "start the default embedded controller afresh on the sample cell"},
    {"zelio --url /cell1/IOSYSTEM --json watch -n 'ai_*' --changes 10",
     "the analog signals of a configured controller, then their next ten changes, as one JSON "
     "array"},
    {"zelio --url tcp://127.0.0.1:5516 --url sim buses --csv",
     "the buses of a zelio-sim and of the embedded controller, in that order"},
    {"zelio blocked -q || echo 'something is blocked'", "the exit status tells"},
};

const char kTimeText[] =
    "Times are ISO 8601: local time in tables, UTC (ending in Z) in JSON and CSV; --time ms gives "
    "the records' milliseconds since 1970-01-01 UTC.";

// A backslash starts an escape in roff, and a bare hyphen may be set as a typographic one that
// cannot be pasted into a shell, so --url becomes \-\-url. A dot or an apostrophe at the start is
// not escaped: text placed at the start of a line must not begin with one, or roff takes the line
// for a request.
std::string Roff(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '-' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The options of app that a user types, e.g. "-n,--name".
std::vector<CLI::Option*> Visible(CLI::App& app) {
    std::vector<CLI::Option*> out;
    // CLI11 hides an option whose group is empty, so it is left out here too. An option with
    // neither a short nor a long name is an operand and belongs to Operands.
    for (CLI::Option* opt : app.get_options())
        if (!opt->get_group().empty() && opt->get_lnames().size() + opt->get_snames().size() > 0)
            out.push_back(opt);
    return out;
}

// The operands of a command, e.g. NAME and VALUE of write.
std::vector<CLI::Option*> Operands(CLI::App& app) {
    std::vector<CLI::Option*> out;
    // Having just a positional name marks an operand. One that also has a short or long name is
    // listed by Visible instead, so no option comes up in both lists.
    for (CLI::Option* opt : app.get_options())
        if (opt->get_lnames().empty() && opt->get_snames().empty() && !opt->get_name().empty())
            out.push_back(opt);
    return out;
}

// All spellings of the visible options, parted by blanks, as compgen and compadd take them: an
// option -n,--name followed by --csv gives "-n --name --csv". Each spelling is added with a blank
// before it and the first blank is cut at the end; the empty case is kept apart because substr(1)
// throws on an empty string.
std::string Words(CLI::App& app) {
    std::string words;
    for (CLI::Option* opt : Visible(app)) {
        for (const std::string& s : opt->get_snames()) words += " -" + s;
        for (const std::string& l : opt->get_lnames()) words += " --" + l;
    }
    return words.empty() ? words : words.substr(1);
}

// One .TP paragraph per option, used for the global options and again for those of each command.
// The second argument of get_name asks for all spellings, "-n,--name", not just one.
void ManOptions(std::ostringstream& out, CLI::App& app) {
    for (CLI::Option* opt : Visible(app)) {
        out << ".TP\n.B " << Roff(opt->get_name(false, true));
        // A type size of 0 marks a flag, which takes no value and so gets no placeholder. \fI and
        // \fR switch to italics and back.
        if (!opt->get_type_name().empty() && opt->get_type_size() != 0)
            out << " \\fI" << Roff(opt->get_type_name()) << "\\fR";
        out << "\n" << Roff(opt->get_description()) << "\n";
    }
}

// head followed by text, broken into lines of at most 100 columns, the later ones indented.
std::string Wrapped(std::string line, const std::string& text, size_t indent) {
    std::string out;
    bool fresh = true;  // no word on this line yet
    // Reading by words folds each run of blanks and line breaks in text into one blank; the head
    // in line is left as it is, padding included.
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        // The 1 is the blank before the word: a line of 94 takes a word of 5 and is full at 100,
        // while a line of 95 would reach 101 and is broken. The first word of a line is placed
        // without this test, so a word too long for any line stays whole and the loop still moves
        // on.
        if (!fresh && line.size() + 1 + w.size() > 100) {
            out += line + "\n";
            line = std::string(indent, ' ');
            fresh = true;
        }
        if (!fresh) line += ' ';
        line += w;
        fresh = false;
    }
    return out + line + "\n";
}

// Two columns from rows of string pairs: first is the name, second the text, which starts at
// column width and comes back to it on each further line.
template <class Row>
std::string Listed(const Row& rows, size_t width) {
    std::string out;
    for (const auto& row : rows) {
        std::string head = "  " + row.first;
        // At least two blanks follow the name. With width 30, a head of 11 characters is padded to
        // 30; a head of 34 grows to 36, so its text starts later on that line while the lines
        // after it are still indented by 30.
        head.resize(std::max(head.size() + 2, width), ' ');
        out += Wrapped(head, row.second, width);
    }
    return out;
}

}  // namespace

// The tables are copied into pairs of std::string because Listed joins the name to a literal with
// +, which two plain character pointers do not allow.
std::string HelpFooter() {
    std::vector<std::pair<std::string, std::string>> env, files, statuses;
    for (const Entry& e : kEnvironment) env.emplace_back(e.name, e.text);
    for (const Entry& e : kFiles) files.emplace_back(e.name, e.text);
    for (const Status& s : kStatuses) statuses.emplace_back(std::to_string(s.code), s.text);
    // The widths fit the longest name of each table, with two blanks before and two after it: 24 +
    // 4 = 28 for ZELIO_CONNECT_TIMEOUT_MS, 30 + 4 = 34 for the settings file, 3 + 4 = 7 for status
    // 130. A longer name needs a larger width to keep its column straight.
    return "\n" + Wrapped("", kUrlText, 0) + "\n" + Wrapped("", kTimeText, 0) + "\nEnvironment:\n" +
           Listed(env, 28) + "\nSettings file:\n" + Listed(files, 34) + "\nExit status:\n" +
           Listed(statuses, 7);
}

// Takes the options of app itself, not those of its commands, with the same rule for the value's
// placeholder as ManOptions.
std::string GlobalOptionsHelp(CLI::App& app) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (CLI::Option* opt : Visible(app)) {
        std::string name = opt->get_name(false, true);
        if (!opt->get_type_name().empty() && opt->get_type_size() != 0)
            name += " " + opt->get_type_name();
        rows.emplace_back(name, opt->get_description());
    }
    return "\nGlobal options (before or after the command):\n" + Listed(rows, 30);
}

std::string ManPage(CLI::App& app, const std::string& version) {
    std::ostringstream out;
    // The date argument of .TH is left empty, so the page depends on the app, the tables and the
    // version alone. The first 7 characters of the app's description are cut off; a description
    // shorter than that makes substr throw.
    out << ".TH ZELIO 1 \"\" \"zelio " << version << "\" \"User Commands\"\n"
        << ".SH NAME\nzelio \\- " << Roff(app.get_description().substr(7)) << "\n"
        << ".SH SYNOPSIS\n.B zelio\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fICOMMAND OPTIONS\\fR]\n"
        << ".SH DESCRIPTION\n"
        << Roff(kUrlText) << "\n.PP\n"
        << Roff(kTimeText) << "\n"
        << ".SH OPTIONS\n";
    ManOptions(out, app);
    out << ".SH COMMANDS\n";
    // The empty filter matters: with it CLI11 returns every registered command, while the call
    // without an argument returns those found on the parsed command line.
    for (CLI::App* cmd : app.get_subcommands({})) {
        out << ".SS " << Roff(cmd->get_name());
        // An operand that takes more than one value is shown with dots after its name, as NAME...
        // is.
        for (CLI::Option* opd : Operands(*cmd))
            out << " \\fI" << Roff(opd->get_name())
                << (opd->get_expected_max() > 1 ? "...\\fR" : "\\fR");
        out << "\n" << Roff(cmd->get_description()) << "\n";
        for (CLI::Option* opd : Operands(*cmd))
            out << ".TP\n.I " << Roff(opd->get_name()) << "\n"
                << Roff(opd->get_description()) << "\n";
        ManOptions(out, *cmd);
        // Actions nested below a command get their name and description; options of their own
        // would not be printed.
        for (CLI::App* action : cmd->get_subcommands({}))
            out << ".TP\n.B " << Roff(action->get_name()) << "\n"
                << Roff(action->get_description()) << "\n";
        // Tied to the command by its name: if watch is renamed, the section disappears without an
        // error.
        if (cmd->get_name() == "watch") {
            out << ".PP\nOutput formats:\n";
            for (const Entry& f : kWatchFormats)
                out << ".TP\n.B " << Roff(f.name) << "\n" << Roff(f.text) << "\n";
            out << ".PP\n" << Roff(kWatchRecordText) << "\n";
        }
    }
    out << ".SH ENVIRONMENT\n";
    for (const Entry& e : kEnvironment) out << ".TP\n.B " << e.name << "\n" << Roff(e.text) << "\n";
    out << ".SH FILES\n";
    for (const Entry& e : kFiles) out << ".TP\n.I " << Roff(e.name) << "\n" << Roff(e.text) << "\n";
    out << ".SH EXIT STATUS\n";
    for (const Status& s : kStatuses) out << ".TP\n.B " << s.code << "\n" << Roff(s.text) << "\n";
    out << ".SH EXAMPLES\n";
    for (const Entry& e : kExamples)
        out << ".TP\n.B " << Roff(e.name) << "\n" << Roff(e.text) << "\n";
    out << ".SH SEE ALSO\n.B zelio-sim --help\n(the virtual controller); the settings, the library "
           "and scripting in docs/connector.md, docs/simulator.md, docs/api.md and "
           "docs/automation.md of the ZelIOSystem package\n";
    return out.str();
}

// The command names joined by sep.
std::string CommandNames(CLI::App& app, const char* sep) {
    // The separator goes before each name but the first. With "|" the result, such as
    // signals|units|buses, serves as a pattern in the bash and zsh scripts; with a blank it is a
    // word list.
    std::string names;
    for (CLI::App* cmd : app.get_subcommands({}))
        names += (names.empty() ? "" : sep) + cmd->get_name();
    return names;
}

std::string FishQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// One line per option of app: -s short, -l long, -r when it takes a value, its description; a
// command's options only once its name was typed.
void FishOptions(std::ostringstream& out, CLI::App& app, const std::string& command) {
    // With an empty command the condition is left out, so global options are offered before and
    // after a command. Fish wants the names without their dashes, which is how CLI11 stores them.
    for (CLI::Option* opt : Visible(app)) {
        out << "complete -c zelio";
        if (!command.empty()) out << " -n '__fish_seen_subcommand_from " << command << "'";
        for (const std::string& s : opt->get_snames()) out << " -s " << s;
        for (const std::string& l : opt->get_lnames()) out << " -l " << l;
        if (opt->get_type_size() != 0) out << " -r";
        out << " -d " << FishQuoted(opt->get_description()) << "\n";
    }
}

// A shell other than bash, zsh and fish gives an empty string, so the caller has to check the name
// if that is to be an error.
std::string Completion(CLI::App& app, const std::string& shell) {
    const std::string commands = CommandNames(app, " ");
    std::ostringstream out;
    if (shell == "bash") {
        // The script looks for the first command name before the cursor, then lets the previous
        // word decide, since an option's values come before anything else. After --url it runs
        // zelio --controllers, so the names are those configured when Tab is pressed. For -t it
        // keeps what stands before the last comma: "di,d" leaves "di," in front of every type,
        // giving di,di and di,do, and nospace lets another comma follow.
        out << "# bash completion for zelio\n"
               "_zelio() {\n"
               "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n"
               "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
               "        case ${COMP_WORDS[i]} in "
            << CommandNames(app, "|")
            << ") cmd=${COMP_WORDS[i]}; break ;; esac\n"
               "    done\n"
               "    case $prev in\n"
               "        --time) COMPREPLY=($(compgen -W 'ms utc local' -- \"$cur\")); return ;;\n"
               "        --completion) COMPREPLY=($(compgen -W 'bash zsh fish' -- \"$cur\")); "
               "return ;;\n"
               "        --blocked|--blocked2|--disabled|--stopped) COMPREPLY=($(compgen -W 'yes "
               "no' -- \"$cur\")); return ;;\n"
               "        --url) COMPREPLY=($(compgen -W \"$(zelio --controllers 2>/dev/null) sim\" "
               "-- "
               "\"$cur\")); return ;;\n"
               "        -t|--type|--type2)\n"
               "            case $cmd in signals|watch) ;; *) return ;; esac\n"
               "            local done=${cur%,*} t words=\n"
               "            [ \"$done\" = \"$cur\" ] && done= || done=$done,\n"
               "            for t in di do gi go ai ao; do words+=\" $done$t\"; done\n"
               "            COMPREPLY=($(compgen -W \"$words\" -- \"$cur\")); compopt -o nospace "
               "2>/dev/null; return ;;\n"
               "    esac\n"
               "    case $cmd in\n"
               "        '') COMPREPLY=($(compgen -W '"
            << commands << " " << Words(app) << "' -- \"$cur\")) ;;\n";
        // One case branch per command: its own options, then the global ones, which are accepted
        // after the command as well.
        for (CLI::App* cmd : app.get_subcommands({}))
            out << "        " << cmd->get_name() << ") COMPREPLY=($(compgen -W '" << Words(*cmd)
                << " " << Words(app) << "' -- \"$cur\")) ;;\n";
        out << "    esac\n}\ncomplete -F _zelio zelio\n";
    } else if (shell == "zsh") {
        out << "#compdef zelio\n# zsh completion for zelio\n_zelio() {\n"
               "    local -a commands\n    commands=(\n";
        for (CLI::App* cmd : app.get_subcommands({}))
            out << "        '" << cmd->get_name() << ":" << cmd->get_description() << "'\n";
        // The (r) subscript yields the first word that matches one of the command names, or
        // nothing when none is typed yet; the empty case below then offers the commands and the
        // global options.
        out << "    )\n    local cmd=${words[(r)(" << CommandNames(app, "|")
            << ")]}\n"
               "    case $words[CURRENT-1] in\n"
               "        --time) compadd ms utc local; return ;;\n"
               "        --completion) compadd bash zsh fish; return ;;\n"
               "        --url) compadd -- ${(f)\"$(zelio --controllers 2>/dev/null)\"} sim; return "
               ";;\n"
               "        --blocked|--blocked2|--disabled|--stopped) compadd yes no; return ;;\n"
               "    esac\n"
               "    case $cmd in\n"
               "        '') _describe 'command' commands; compadd -- "
            << Words(app) << " ;;\n";
        for (CLI::App* cmd : app.get_subcommands({}))
            out << "        " << cmd->get_name() << ") compadd -- " << Words(*cmd) << " "
                << Words(app) << " ;;\n";
        out << "    esac\n}\n_zelio \"$@\"\n";
    } else if (shell == "fish") {
        // The first line turns off file names as the general fallback. The next ones give fixed or
        // computed values to three options; -x means that a value is required and that files are
        // not offered for it.
        out << "# fish completion for zelio\ncomplete -c zelio -f\n"
               "complete -c zelio -l url -x -a '(zelio --controllers 2>/dev/null; echo sim)'\n"
               "complete -c zelio -l time -x -a 'ms utc local'\n"
               "complete -c zelio -l completion -x -a 'bash zsh fish'\n";
        FishOptions(out, app, "");
        for (CLI::App* cmd : app.get_subcommands({})) {
            // The condition holds until a command has been typed, so commands are not offered a
            // second time behind the first.
            out << "complete -c zelio -n __fish_use_subcommand -a " << cmd->get_name() << " -d "
                << FishQuoted(cmd->get_description()) << "\n";
            FishOptions(out, *cmd, cmd->get_name());
        }
        // For comma lists fish combines the typed part up to the last comma with every type, so
        // "di," offers di,di and di,do. Without a comma the match yields nothing, the combination
        // is empty, and the plain types at the front of the list remain.
        out << "complete -c zelio -n '__fish_seen_subcommand_from signals watch' -s t -l type -l "
               "type2 -x -a 'di do gi go ai ao (commandline -ct | string match -r \".*,\")"
               "(string split , -- \"di,do,gi,go,ai,ao\")'\n"
               "complete -c zelio -n '__fish_seen_subcommand_from sim' -a reset -d "
               "'start the embedded controller afresh'\n";
    }
    return out.str();
}

}  // namespace zelio
