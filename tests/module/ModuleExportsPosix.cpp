#include "tests/module/ModuleExports.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace zeltest {

ModuleExports LoadModuleExports(const char* path) {
    ModuleExports e{};
    void* module = dlopen(path, RTLD_NOW);
    if (!module) {
        ADD_FAILURE() << "dlopen(" << path << "): " << dlerror();
        return e;
    }
    const auto find = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(module, name));
        if (!fn) ADD_FAILURE() << "export " << name << " missing";
    };
    find(e.DllCanUnloadNow, "DllCanUnloadNow");
    find(e.DllGetClassObject, "DllGetClassObject");
    find(e.DllRegisterServer, "DllRegisterServer");
    find(e.DllUnregisterServer, "DllUnregisterServer");
    return e;
}

}  // namespace zeltest
