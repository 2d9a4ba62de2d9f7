// The host's pieces the programs need: environment variables, the per-user configuration
// folder, the account the process runs as (with UTF-8 texts), the local time, and how the
// system wakes threads waiting for I/O and shares a listening port.
#pragma once

#include <cstddef>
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

// The allocator keeps memory freed by the threads of a busy server for them: natively glibc's
// per-thread arenas, which can hold gigabytes after a burst of large answers. These give it back.
// At most this many arenas for the whole process (natively; a no-op on Windows, whose heap
// needs none).
void LimitAllocatorArenas(int arenas) noexcept;
// Returns the free memory of every arena to the system; takes a few milliseconds on a large
// heap, so for after a burst, not for every free.
void ReturnFreeMemory() noexcept;
// The process's resident memory in bytes; 0 where it is not known.
std::size_t ResidentBytes() noexcept;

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
