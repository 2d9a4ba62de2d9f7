// The connector's settings in the environment of a test, for the tests that use the connector
// directly and for those that reach it through the modules.
#pragma once

#include <string>

namespace zel::conntest {

void SetEnv(const char* name, const char* value);  // null value removes the variable
std::string TempPath(const std::string& name);

// Every connector setting cleared, and the per-user file pointed at nothing, for one scope.
class CleanSettings {
  public:
    CleanSettings();
    ~CleanSettings();
};

// A settings file of a test's own: Write puts text in it and points ZELIO_CONFIG at it; it is
// removed at the end of the scope.
class SettingsFile {
  public:
    explicit SettingsFile(const std::string& name) : path_(TempPath(name)) {}
    ~SettingsFile();
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;
    void Write(const std::string& text);
    const std::string& Path() const { return path_; }

  private:
    const std::string path_;
};

}  // namespace zel::conntest
