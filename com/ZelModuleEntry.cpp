// The module entry and the four exported functions, compiled into each module (ZelModuleEntry)
// and forwarded to the module's ServerModule.
#include "com/ZelServerModule.h"

#ifdef _WIN32

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        zel::ThisModule().Init(instance);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        zel::ThisModule().Term();
    }
    return TRUE;
}

#else

namespace {

// Any address inside the module names the module here.
const char g_anchor = 0;

__attribute__((constructor)) void ModuleLoad() {
    zel::ThisModule().Init(reinterpret_cast<HMODULE>(const_cast<char*>(&g_anchor)));
}
__attribute__((destructor)) void ModuleUnload() {
    zel::ThisModule().Term();
}

}  // namespace

#endif

STDAPI DllCanUnloadNow(void) {
    return zel::ThisModule().CanUnloadNow();
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return zel::ThisModule().GetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer(void) {
    return zel::ThisModule().RegisterServer();
}

STDAPI DllUnregisterServer(void) {
    return zel::ThisModule().UnregisterServer();
}

#ifdef _WIN32

namespace {

bool IsScope(LPCWSTR cmdLine, LPCWSTR scope) noexcept {
    return cmdLine && CompareStringOrdinal(cmdLine, -1, scope, -1, TRUE) == CSTR_EQUAL;
}

// Registers, or removes the module's entries and its type libraries: DllUnregisterServer leaves
// those registered, so an uninstall asks for this.
HRESULT Install(bool install) noexcept {
    if (install) return zel::ThisModule().RegisterServer();
    HRESULT hr = zel::ThisModule().UnregisterServer();
    if (FAILED(hr)) return hr;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&Install), &self))
        return HRESULT_FROM_WIN32(GetLastError());
    zel::OleString path;
    hr = zel::GetModulePath(self, &path);
    return FAILED(hr) ? hr : zel::ThisModule().UnregisterTypeLibs(path.c_str());
}

}  // namespace

// regsvr32 /n /i:user registers under the current user's own classes key, regsvr32 /u /n /i:user
// removes that again with the type libraries; /i:machine does the same for the machine. Without
// a command line it is DllRegisterServer or DllUnregisterServer.
STDAPI DllInstall(BOOL install, LPCWSTR cmdLine) {
    if (IsScope(cmdLine, L"user")) {
        zel::PerUserClasses perUser;
        if (FAILED(perUser.status())) return perUser.status();
        return Install(install);
    }
    if (IsScope(cmdLine, L"machine")) return Install(install);
    if (cmdLine && *cmdLine) return E_INVALIDARG;
    return install ? DllRegisterServer() : DllUnregisterServer();
}

#endif
