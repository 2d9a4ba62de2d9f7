#include "tests/module/ModuleExports.h"

#include "tests/support/TestText.h"

#include <gtest/gtest.h>

namespace zeltest {

ModuleExports LoadModuleExports(const char* path) {
    ModuleExports e{};
    HMODULE module = LoadLibraryW(Ole(path).c_str());
    if (!module) {
        ADD_FAILURE() << "LoadLibrary(" << path << "): error " << GetLastError();
        return e;
    }
    const auto find = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
            reinterpret_cast<void*>(GetProcAddress(module, name)));
        if (!fn) ADD_FAILURE() << "export " << name << " missing";
    };
    find(e.DllCanUnloadNow, "DllCanUnloadNow");
    find(e.DllGetClassObject, "DllGetClassObject");
    find(e.DllRegisterServer, "DllRegisterServer");
    find(e.DllUnregisterServer, "DllUnregisterServer");
    return e;
}

}  // namespace zeltest
