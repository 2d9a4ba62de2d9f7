// Test hooks into the native platform stand-ins. On win32 the real platform has no such hooks:
// the calls compile to no-ops there and tests that need them skip on `kPlatformHooks`.
#pragma once

#include "platform/ZelPlatform.h"

#include <string>

namespace zel::testing {

using OleString = std::basic_string<OLECHAR>;

#ifdef _WIN32

inline constexpr bool kPlatformHooks = false;
inline LONG LiveBstrCount() noexcept {
    return 0;
}
inline void FailAllocation(ULONG) noexcept {}
inline OleString DebugOutput() {
    return {};
}
inline void ClearDebugOutput() noexcept {}

#else

inline constexpr bool kPlatformHooks = true;

// Strings from SysAllocString/SysAllocStringLen not yet freed, over the whole process.
ZEL_PLATFORM_API LONG LiveBstrCount() noexcept;

// Makes the n-th allocation from now fail (counted over SysAllocString, SysAllocStringLen and
// CoTaskMemAlloc together); after that one failure allocations succeed again. 0 switches it off.
ZEL_PLATFORM_API void FailAllocation(ULONG n) noexcept;

// Everything OutputDebugStringW wrote since the last ClearDebugOutput.
ZEL_PLATFORM_API OleString DebugOutput();
ZEL_PLATFORM_API void ClearDebugOutput() noexcept;

#endif

}  // namespace zel::testing
