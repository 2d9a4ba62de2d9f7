// ZELIO_TRACE=1: what the library and the connection component do, a line each with the time of
// day (UTC, milliseconds) and who does it, through the platform's debugger output. A debugger on
// Windows shows it; natively the stand-in writes it to standard error, and with the variable set
// the Windows build does too. Unset, a trace line costs one test of a flag: ZEL_TRACE builds its
// text only when tracing.
#pragma once

#include "platform/ZelPlatform.h"
#include "platform/ZelUtf8.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zel::trace {

// Read once: the variable as the process started.
inline bool Enabled() noexcept {
    static const bool on = [] {
        const char* v = std::getenv("ZELIO_TRACE");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

inline std::string Utf8(const OLECHAR* text) {
    return text ? zel::utf8::FromUtf16(text, std::char_traits<OLECHAR>::length(text))
                : std::string("(null)");
}

inline std::string Hr(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// An answer's header: its text up to the first record (a tab), and not too long for a line.
inline std::string Header(const std::string& text) {
    std::string head = text.substr(0, text.find('\t'));
    if (head.size() > 120) head = head.substr(0, 120) + "...";
    return head;
}

inline void Line(const char* who, const std::string& what) noexcept {
    try {
        using namespace std::chrono;
        const auto ms =
            duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 86400000;
        char when[32];
        std::snprintf(when, sizeof when, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3600000),
                      static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                      static_cast<int>(ms % 1000));
        const std::string line =
            "zelio-trace " + std::string(when) + " " + who + ": " + what + "\n";
        OutputDebugStringW(zel::utf8::ToUtf16<OLECHAR>(line).c_str());
#ifdef _WIN32
        std::fputs(line.c_str(), stderr);  // the stand-in does this elsewhere
#endif
    } catch (...) {
        // Tracing is best effort: it never fails what it traces.
    }
}

}  // namespace zel::trace

#define ZEL_TRACE(who, what)                                            \
    do {                                                                \
        if (::zel::trace::Enabled()) ::zel::trace::Line((who), (what)); \
    } while (0)
