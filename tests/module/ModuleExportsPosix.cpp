/*
 * Opens the module with dlopen, binding its undefined functions at once, so an unresolvable one
 * fails here and not at a later call.
 */
#include "tests/module/ModuleExports.h"

#include <dlfcn.h>

namespace zeltest {

void* OpenModuleFile(const char* path, std::string* error) {
    void* module = dlopen(path, RTLD_NOW);
    if (!module) *error = dlerror();
    return module;
}

void* FindModuleExport(void* module, const char* name) {
    return dlsym(module, name);
}

}  // namespace zeltest
