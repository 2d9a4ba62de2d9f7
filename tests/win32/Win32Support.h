// Helpers of the win32 tests: the module file as the tests register it, regsvr32, and whether the
// module is loaded.
#pragma once

#include "tests/support/TestText.h"

namespace zeltest {

// The full path of ZelIOSystem.dll as the tests load and register it.
OleString ModuleFile();
// The full path of ZelConnection.dll beside it.
OleString ConnectionModuleFile();
// Runs "regsvr32 <switches> <module>" and returns its exit code (-1 when it did not run).
DWORD Regsvr32(const OleString& switches, const OleString& module = ModuleFile());
// Whether ZelIOSystem.dll is loaded in this process.
bool ModuleLoaded();

}  // namespace zeltest
