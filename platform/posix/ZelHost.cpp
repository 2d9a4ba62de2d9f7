#include "platform/ZelHost.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace zel::host {

std::optional<std::string> GetEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string DefaultConfigPath() {
    if (auto xdg = GetEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        return *xdg + "/zelio/connection.ini";
    if (auto home = GetEnv("HOME"); home && !home->empty())
        return *home + "/.config/zelio/connection.ini";
    return {};
}

std::string UserName() {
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
}

bool LocalTime(long long t, std::tm* out) {
    // The C library's local time is one shared buffer: one caller at a time.
    static std::mutex lock;
    const auto tt = static_cast<std::time_t>(t);
    std::lock_guard<std::mutex> hold(lock);
    const std::tm* lt = std::localtime(&tt);
    if (!lt) return false;
    *out = *lt;
    return true;
}

}  // namespace zel::host
