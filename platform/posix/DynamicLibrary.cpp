// LoadLibraryW, GetProcAddress and FreeLibrary over dlopen: an HMODULE is the dlopen handle.
#include "platform/ZelPlatform.h"
#include "platform/posix/ZelText.h"

#include <dlfcn.h>

extern "C" {

// Path lookup, symbol lookup and unloading share the raw dlopen handle, with no table in between.
// LoadLibraryW reports each failure, exceptions included, as null plus a last-error code, so
// nothing is thrown through the C interface.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!lpLibFileName) {
        zel::posix::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        // RTLD_NOW makes a module with unresolved functions fail here rather than at a later call;
        // RTLD_LOCAL keeps its symbols from satisfying other modules.
        HMODULE h = dlopen(zel::posix::ToUtf8(lpLibFileName).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) zel::posix::SetLastError(ERROR_MOD_NOT_FOUND);
        return h;
    } catch (...) {
        zel::posix::SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
}

FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
    if (!hModule || !lpProcName) return nullptr;
    return reinterpret_cast<FARPROC>(dlsym(hModule, lpProcName));
}

BOOL FreeLibrary(HMODULE hLibModule) {
    // dlclose answers 0 for success, the reverse of BOOL.
    return hLibModule && dlclose(hLibModule) == 0 ? TRUE : FALSE;
}

}  // extern "C"
