// Critical sections, interlocked counts and the debugger-output sink.
#include "platform/ZelPlatform.h"
#include "platform/ZelPlatformTesting.h"
#include "platform/ZelUtf8.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

std::mutex g_debugLock;
zel::testing::OleString g_debugOutput;

std::recursive_mutex& Mutex(LPCRITICAL_SECTION cs) {
    return *static_cast<std::recursive_mutex*>(cs->impl);
}

}  // namespace

namespace zel::testing {

OleString DebugOutput() {
    std::lock_guard<std::mutex> hold(g_debugLock);
    return g_debugOutput;
}

void ClearDebugOutput() noexcept {
    std::lock_guard<std::mutex> hold(g_debugLock);
    g_debugOutput.clear();
}

}  // namespace zel::testing

extern "C" {

// Windows cannot fail here either: a section without its mutex would only crash later, so running
// out of memory at this point ends the process.
void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    cs->impl = new (std::nothrow) std::recursive_mutex;
    if (!cs->impl) std::abort();
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    Mutex(cs).lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    Mutex(cs).unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
}

LONG InterlockedIncrement(LONG volatile* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

// With ZELIO_TRACE=1 the text also goes to standard error, where Windows would show it in a
// debugger. Read on each call: debugger output is rare, and a program may set it at any time.
void OutputDebugStringW(LPCWSTR text) {
    if (!text) return;
    try {
        const char* trace = std::getenv("ZELIO_TRACE");
        const bool toStderr = trace && std::strcmp(trace, "1") == 0;
        std::lock_guard<std::mutex> hold(g_debugLock);
        g_debugOutput.append(text);
        if (toStderr) {
            const std::string utf8 =
                zel::utf8::FromUtf16(text, std::char_traits<OLECHAR>::length(text));
            std::fwrite(utf8.data(), 1, utf8.size(), stderr);
        }
    } catch (...) {
        // Debugger output is best effort, as on Windows with no debugger attached.
    }
}

}  // extern "C"
