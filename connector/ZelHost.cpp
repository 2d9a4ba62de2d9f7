#include "connector/ZelHost.h"

#include "platform/ZelUtf8.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <vector>
#endif

namespace zel::host {

std::optional<std::string> GetEnv(const char* name) {
#ifdef _WIN32
    // The process environment itself, not a C runtime's copy of it: the variable may have been
    // set by a caller linked against another runtime.
    const std::wstring wname = utf8::ToUtf16<wchar_t>(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(got);
    return utf8::FromUtf16(value.data(), value.size());
#else
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
#endif
}

std::string DefaultConfigPath() {
#ifdef _WIN32
    if (auto appData = GetEnv("APPDATA"); appData && !appData->empty())
        return *appData + "\\zelio\\connection.ini";
#else
    if (auto xdg = GetEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        return *xdg + "/zelio/connection.ini";
    if (auto home = GetEnv("HOME"); home && !home->empty())
        return *home + "/.config/zelio/connection.ini";
#endif
    return {};
}

std::string UserName() {
#ifdef _WIN32
    wchar_t name[257];
    DWORD n = 257;
    if (GetUserNameW(name, &n) && n > 0) return utf8::FromUtf16(name, n - 1);
    return "unknown";
#else
    // The account the process runs as, not $USER, which the caller may set to anything.
    const uid_t uid = geteuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        return found->pw_name;
    return "uid " + std::to_string(uid);
#endif
}

}  // namespace zel::host
