// The four exports of a component module, found by loading the module file as the component
// runtime does (dlopen on native, LoadLibrary on win32). The module stays loaded.
#pragma once

#include "platform/ZelPlatform.h"

#include <string>

namespace zeltest {

struct ModuleExports {
    HRESULT(STDAPICALLTYPE* DllCanUnloadNow)();
    HRESULT(STDAPICALLTYPE* DllGetClassObject)(REFCLSID, REFIID, LPVOID*);
    HRESULT(STDAPICALLTYPE* DllRegisterServer)();
    HRESULT(STDAPICALLTYPE* DllUnregisterServer)();
};

// Fails the calling test (and leaves members null) when the module or an export is missing.
ModuleExports LoadModuleExports(const char* path);

// The lane's loader (ModuleExportsPosix.cpp, ModuleExportsWin32.cpp): the module, or null with
// the reason in *error; the address of an export, or null.
void* OpenModuleFile(const char* path, std::string* error);
void* FindModuleExport(void* module, const char* name);

}  // namespace zeltest
