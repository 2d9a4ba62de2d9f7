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

}  // namespace zel::conntest
