#include "connector/ZelHost.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zel::host {

namespace {

#ifdef _WIN32
std::wstring Wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}
std::string Narrow(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}
#endif

}  // namespace

std::optional<std::string> GetEnv(const char* name) {
#ifdef _WIN32
    // The process environment itself, not a C runtime's copy of it: the variable may have been
    // set by a caller linked against another runtime.
    const std::wstring wname = Wide(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(got);
    return Narrow(value);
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

}  // namespace zel::host
