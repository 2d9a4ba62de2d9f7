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
