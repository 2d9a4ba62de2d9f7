/*
 * Gives a test its own temp paths and control over the environment variables the connector reads.
 * Declare CleanSettings first and SettingsFile after it: destruction then removes the file before
 * ZELIO_CONFIG, which SettingsFile leaves set, is cleared. Values held before the scope are
 * dropped, not restored.
 */
#include "TestEnv.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zel::conntest {

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
    SetEnvironmentVariableA(name, value);
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

std::string TempPath(const std::string& name) {
#ifdef _WIN32
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    // GetTempPathA ends its result with a backslash, so none is added here.
    return std::string(dir) + "zelconn-" + std::to_string(GetCurrentProcessId()) + "-" + name;
#else
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/zelconn-" + std::to_string(getpid()) + "-" +
           name;
#endif
}

CleanSettings::CleanSettings() {
    SetEnv("ZELIO_CONTROLLERS", nullptr);
    SetEnv("ZELIO_TIMEOUT_MS", nullptr);
    SetEnv("ZELIO_CONNECT_TIMEOUT_MS", nullptr);
    SetEnv("ZELIO_STATE_FILES", nullptr);
    SetEnv("ZELIO_CONFIG", TempPath("no-such-file.ini").c_str());
}

CleanSettings::~CleanSettings() {
    SetEnv("ZELIO_CONTROLLERS", nullptr);
    SetEnv("ZELIO_TIMEOUT_MS", nullptr);
    SetEnv("ZELIO_CONNECT_TIMEOUT_MS", nullptr);
    SetEnv("ZELIO_STATE_FILES", nullptr);
    SetEnv("ZELIO_CONFIG", nullptr);
}

SettingsFile::~SettingsFile() {
    std::remove(path_.c_str());
}

void SettingsFile::Write(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the variable names the file.
    std::ofstream(path_, std::ios::binary) << text;
    SetEnv("ZELIO_CONFIG", path_.c_str());
}

}  // namespace zel::conntest
