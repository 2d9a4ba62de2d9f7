#include "platform/ZelHost.h"

#include "platform/ZelUtf8.h"

#include <mutex>
#include <windows.h>

namespace zel::host {

std::optional<std::string> GetEnv(const char* name) {
    // The process environment itself, not a C runtime's copy of it: the variable may have been
    // set by a caller linked against another runtime.
    const std::wstring wname = utf8::ToUtf16<wchar_t>(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(got);
    return utf8::FromUtf16(value.data(), value.size());
}

std::string DefaultConfigPath() {
    if (auto appData = GetEnv("APPDATA"); appData && !appData->empty())
        return *appData + "\\zelio\\connection.ini";
    return {};
}

std::string UserName() {
    wchar_t name[257];
    DWORD n = 257;
    if (GetUserNameW(name, &n) && n > 0) return utf8::FromUtf16(name, n - 1);
    return "unknown";
}

bool LocalTime(long long t, std::tm* out) {
    // The 64-bit call: the 32-bit lane's time_t ends in 2038, and controller times go to 2106.
    // The C library's local time is one shared buffer: one caller at a time.
    static std::mutex lock;
    const __time64_t tt = t;
    std::lock_guard<std::mutex> hold(lock);
    const std::tm* lt = _localtime64(&tt);
    if (!lt) return false;
    *out = *lt;
    return true;
}

}  // namespace zel::host
