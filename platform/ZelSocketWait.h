// The wait for a readable socket, for a socket that another layer (Asio, a test's socket) owns.
#pragma once

#include <cstdint>

namespace zel::net {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// 1 when s is readable (or closed), 0 when nothing came within timeoutMs, -1 on an error (its
// code in os::LastErrorCode()).
int WaitReadable(NativeSocket s, int timeoutMs) noexcept;

}  // namespace zel::net
