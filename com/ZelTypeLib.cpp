#include "com/ZelServerModule.h"

#include "platform/ZelHolders.h"

namespace zel {

#ifdef _WIN32

// The TYPELIB resource 1 of the module, registered with the module's folder as its help folder.
HRESULT RegisterModuleTypeLib(const OLECHAR* path, const TypeLibInfo&) noexcept {
    return Guard([&]() -> HRESULT {
        OleString file(path);
        ComPtr<ITypeLib> typeLib;
        HRESULT hr = LoadTypeLibEx(file.data(), REGKIND_NONE, typeLib.put());
        if (FAILED(hr)) return hr;
        OleString folder = file.substr(0, file.find_last_of(OLESTR("\\/")) + 1);
        return RegisterTypeLib(typeLib.get(), file.data(), folder.data());
    });
}

#else

// There is no type library file here: the entries that registering one writes, pointing at the
// module, so that a reader of the registry finds the library where it would on Windows.
HRESULT RegisterModuleTypeLib(const OLECHAR* path, const TypeLibInfo& typeLib) noexcept {
    return Guard([&]() -> HRESULT {
        OLECHAR libid[40];
        if (!StringFromGUID2(*typeLib.libid, libid, 40)) return E_FAIL;
        OLECHAR version[128];
        wsprintfW(version, OLESTR("TypeLib\\%s\\%x.%x"), libid, typeLib.major, typeLib.minor);
        OLECHAR platform[32];
        wsprintfW(platform, OLESTR("%lx\\%s"), typeLib.lcid,
                  sizeof(void*) == 4 ? OLESTR("win32") : OLESTR("win64"));
        const OleString file(path);
        const OleString folder = file.substr(0, file.find_last_of(OLESTR("/")) + 1);

        struct Entry {
            const OLECHAR* subkey;  // under the version key
            const OLECHAR* text;
        };
        const Entry entries[] = {
            {nullptr, typeLib.helpString},
            {OLESTR("FLAGS"), OLESTR("0")},
            {platform, file.c_str()},
            {OLESTR("HELPDIR"), folder.c_str()},
        };
        RegKey versionKey;
        LSTATUS status = versionKey.Create(HKEY_CLASSES_ROOT, version);
        for (const Entry& e : entries) {
            if (status != ERROR_SUCCESS) break;
            if (!e.subkey) {
                status = versionKey.SetString(nullptr, e.text);
                continue;
            }
            RegKey key;
            status = key.Create(versionKey.get(), e.subkey);
            if (status == ERROR_SUCCESS) status = key.SetString(nullptr, e.text);
        }
        return status == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
    });
}

#endif

}  // namespace zel
