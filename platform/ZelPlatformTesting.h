// Test hooks into the native platform stand-ins. On win32 the real platform has no such hooks:
// the calls compile to no-ops there and tests that need them skip on `kPlatformHooks`.
#pragma once

#include "platform/ZelPlatform.h"

#include <string>

#ifndef _WIN32
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#endif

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

// The real registry is used; tests remove the keys they make.
class ScopedRegistry {};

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

// Points the registry stand-in (ZEL_REGISTRY) at a file of its own in a fresh temporary folder
// for the holder's lifetime, so a test starts from an empty registry and leaves no trace.
class ScopedRegistry {
  public:
    ScopedRegistry() {
        char folder[] = "/tmp/zel-registry-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        folder_ = folder;
        const char* old = std::getenv("ZEL_REGISTRY");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        setenv("ZEL_REGISTRY", file().c_str(), 1);
    }
    ~ScopedRegistry() {
        if (hadOld_)
            setenv("ZEL_REGISTRY", old_.c_str(), 1);
        else
            unsetenv("ZEL_REGISTRY");
        std::error_code ignored;
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(folder_, ignored);
    }
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;

    const std::string& folder() const { return folder_; }
    std::string file() const { return folder_ + "/registry"; }

  private:
    std::string folder_;
    std::string old_;
    bool hadOld_ = false;
};

#endif

}  // namespace zel::testing
