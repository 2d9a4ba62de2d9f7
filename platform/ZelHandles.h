// The system's own handles and descriptors as holders: the one place that says how each is let go.
#pragma once

#include "platform/ZelHolders.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zel {

#ifdef _WIN32

// A kernel object opened with CreateFile and the like.
struct HandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) noexcept { CloseHandle(h); }
};
using FileHandle = Unique<HandleTraits>;

#else

// A file descriptor.
struct FdTraits {
    using Type = int;
    static constexpr Type Invalid() noexcept { return -1; }
    static void Close(Type fd) noexcept { ::close(fd); }
};
using FileHandle = Unique<FdTraits>;

#endif

}  // namespace zel
