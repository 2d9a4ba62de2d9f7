// What zelio's help, man page and shell completion say beyond the options: the environment, the
// settings file, the exit statuses. One table each, so the three cannot drift apart.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace zelio {

// The text under the options of `zelio --help`.
std::string HelpFooter();
// The text under a command's options: the options before the command, which it takes too.
std::string GlobalOptionsHelp(CLI::App& app);
// The man page (roff) of app and its commands.
std::string ManPage(CLI::App& app, const std::string& version);
// A completion script for shell ("bash", "zsh" or "fish"); "" for another shell.
std::string Completion(CLI::App& app, const std::string& shell);

}  // namespace zelio
