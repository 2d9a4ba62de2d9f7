// The host's pieces the settings need: environment variables, the per-user configuration
// folder and the account the process runs as, with UTF-8 texts.
#pragma once

#include <optional>
#include <string>

namespace zel::host {

std::optional<std::string> GetEnv(const char* name);
// Where the per-user configuration file lives when ZELIO_CONFIG does not say otherwise:
// $XDG_CONFIG_HOME/zelio/connection.ini or ~/.config/zelio/connection.ini on Linux,
// %APPDATA%\zelio\connection.ini on Windows; empty when the folder is unknown.
std::string DefaultConfigPath();
// The name of the account the process runs as (an embedded controller's user).
std::string UserName();

}  // namespace zel::host
