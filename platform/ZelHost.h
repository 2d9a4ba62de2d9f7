// The host's pieces the programs need: environment variables, the per-user configuration
// folder, the account the process runs as (with UTF-8 texts), the local time, and how the
// system wakes threads waiting for I/O and shares a listening port.
#pragma once

#include <ctime>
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

// The broken-down local time of t (seconds since 1970, past 2038 on every lane); false when the
// system cannot give it. Safe from any thread.
bool LocalTime(long long t, std::tm* out);

// Windows' completion port wakes the thread that waited last, so one I/O context with several
// threads serves as well as a context per pair of threads does elsewhere.
// A listener with the address reused takes its port back at once after a restart; on Windows the
// same option lets a second server share a port already in use, so it is not set there.
#ifdef _WIN32
inline constexpr bool kIoWakesLastWaiter = true;
inline constexpr bool kReuseListenAddress = false;
#else
inline constexpr bool kIoWakesLastWaiter = false;
inline constexpr bool kReuseListenAddress = true;
#endif

}  // namespace zel::host
