/*
 * Loads a module file through the platform's loader functions and looks up its four exports one
 * after another, so one missing export is reported without hiding the others.
 */
#include "tests/module/ModuleExports.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace zeltest {

ModuleExports LoadModuleExports(const char* path) {
    ModuleExports e{};
    std::string error;
    void* module = OpenModuleFile(path, &error);
    if (!module) {
        ADD_FAILURE() << "loading " << path << ": " << error;
        return e;
    }
    // The cast takes its target from the field passed in, so each pointer gets its own signature
    // from one lookup.
    const auto find = [&](auto& fn, const char* name) {
        fn =
            reinterpret_cast<std::remove_reference_t<decltype(fn)>>(FindModuleExport(module, name));
        if (!fn) ADD_FAILURE() << "export " << name << " missing";
    };
    find(e.DllCanUnloadNow, "DllCanUnloadNow");
    find(e.DllGetClassObject, "DllGetClassObject");
    find(e.DllRegisterServer, "DllRegisterServer");
    find(e.DllUnregisterServer, "DllUnregisterServer");
    return e;
}

}  // namespace zeltest
