// Classes served by modules named in the registry, the table of loaded modules, and module names.
#include "platform/posix/ZelModules.h"
#include "platform/posix/ZelText.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*CanUnloadNowFn)();

struct LoadedModule {
    std::string path;
    void* handle;
};

// Held while a module is loaded, asked for a class object or unloaded, so that no module goes
// away while a call into it runs. Recursive: a module's constructors may create classes.
std::recursive_mutex g_moduleLock;
std::vector<LoadedModule> g_modules;

// The default value of key under HKEY_CLASSES_ROOT; false when it is missing or not text.
bool ReadDefaultText(const std::u16string& key, std::u16string& text) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    bool ok = RegQueryValueExW(h, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
              type == REG_SZ;
    if (ok) {
        text.assign(size / sizeof(WCHAR), u'\0');
        ok = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                              &size) == ERROR_SUCCESS;
        text.resize(size / sizeof(WCHAR));
        while (!text.empty() && text.back() == 0) text.pop_back();
    }
    RegCloseKey(h);
    return ok && !text.empty();
}

std::u16string GuidText(REFGUID g) {
    OLECHAR text[40];
    StringFromGUID2(g, text, 40);
    return text;
}

// The module at path, loaded once and kept in the table. Called under g_moduleLock.
void* Load(const std::string& path) {
    for (const LoadedModule& m : g_modules)
        if (m.path == path) return m.handle;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    try {
        g_modules.push_back({path, handle});
    } catch (...) {
        dlclose(handle);
        throw;
    }
    return handle;
}

std::string ModulePath(HMODULE h) {
    if (!h) {
        char buf[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    Dl_info info;
    if (!dladdr(h, &info) || !info.dli_fname) return std::string();
    char* absolute = realpath(info.dli_fname, nullptr);
    if (!absolute) return info.dli_fname;
    std::string path(absolute);
    free(absolute);
    return path;
}

}  // namespace

namespace zel::posix {

HRESULT GetModuleClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept {
    try {
        std::u16string modulePath;
        if (!ReadDefaultText(u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32", modulePath))
            return REGDB_E_CLASSNOTREG;
        std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
        void* module = Load(ToUtf8(modulePath));
        if (!module) return CO_E_DLLNOTFOUND;
        auto get = reinterpret_cast<GetClassObjectFn>(dlsym(module, "DllGetClassObject"));
        if (!get) return CO_E_ERRORINDLL;
        return get(clsid, riid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace zel::posix

extern "C" {

void CoFreeUnusedLibraries(void) {
    std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
    for (auto it = g_modules.begin(); it != g_modules.end();) {
        auto canUnload = reinterpret_cast<CanUnloadNowFn>(dlsym(it->handle, "DllCanUnloadNow"));
        if (canUnload && canUnload() == S_OK) {
            dlclose(it->handle);
            it = g_modules.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = GUID_NULL;
    try {
        std::u16string text;
        if (!ReadDefaultText(std::u16string(lpszProgID) + u"\\CLSID", text) || text[0] != u'{')
            return CO_E_CLASSSTRING;
        return CLSIDFromString(text.c_str(), lpclsid);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// An HMODULE here is any address inside the module; null names the executable. As on Windows,
// a name that does not fit is cut, NUL terminated, and the full size is returned with
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    try {
        const std::string path = ModulePath(hModule);
        if (path.empty()) {
            zel::posix::SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        const std::u16string name = zel::posix::FromUtf8(path);
        if (!lpFilename || nSize == 0) {
            zel::posix::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        if (name.size() >= nSize) {
            name.copy(lpFilename, nSize - 1);
            lpFilename[nSize - 1] = 0;
            zel::posix::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return nSize;
        }
        name.copy(lpFilename, name.size());
        lpFilename[name.size()] = 0;
        zel::posix::SetLastError(ERROR_SUCCESS);
        return DWORD(name.size());
    } catch (...) {
        zel::posix::SetLastError(ERROR_OUTOFMEMORY);
        return 0;
    }
}

}  // extern "C"
