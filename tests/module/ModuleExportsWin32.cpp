/*
 * Loads the module with LoadLibraryW, which takes the path as wide text, and reports a failure as
 * the number from GetLastError.
 */
#include "tests/module/ModuleExports.h"

#include "tests/support/TestText.h"

namespace zeltest {

void* OpenModuleFile(const char* path, std::string* error) {
    HMODULE module = LoadLibraryW(Ole(path).c_str());
    if (!module) *error = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* FindModuleExport(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace zeltest
