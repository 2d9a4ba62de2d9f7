/*
 * Registers, loads and unregisters a module's type libraries, each addressed by a file name built
 * from the module path and a resource number. On Windows the system's type library functions do
 * the work; elsewhere RegisterModuleTypeLib writes the registry entries itself from the
 * TypeLibInfo fields. The ServerModule methods walk the module's library table in order.
 */
#include "com/ZelServerModule.h"
#include "com/ZelRegistrar.h"

#include "platform/ZelHolders.h"

namespace zel {
namespace {

// The file name that loads a type library: the module's path for resource 1, "path\\N" for
// resource N.
OleString TypeLibFile(const OLECHAR* path, UINT resource) {
    OleString file(path);
    // Resource 1 is what the loader takes from a bare path. Resource 2 of C:\Zel\Thing.dll becomes
    // C:\Zel\Thing.dll\2.
    if (resource != 1) {
        OLECHAR suffix[16];
        wsprintfW(suffix, OLESTR("\\%u"), resource);
        file += suffix;
    }
    return file;
}

}  // namespace

#ifdef _WIN32

// The TYPELIB resource, registered with the module's folder as its help folder.
HRESULT RegisterModuleTypeLib(const OLECHAR* path, const TypeLibInfo& info) noexcept {
    return Guard([&]() -> HRESULT {
        OleString file = TypeLibFile(path, info.resource);
        ComPtr<ITypeLib> typeLib;
        // REGKIND_NONE loads without registering, which leaves registration to the explicit call
        // below, where the help folder can be given.
        HRESULT hr = LoadTypeLibEx(file.data(), REGKIND_NONE, typeLib.put());
        if (FAILED(hr)) return hr;
        const OleString module(path);
        // Keeps the trailing separator: C:\Zel\Thing.dll gives C:\Zel\. With no separator, npos +
        // 1 wraps to 0 and the folder is empty.
        OleString folder = module.substr(0, module.find_last_of(OLESTR("\\/")) + 1);
        return RegisterTypeLib(typeLib.get(), file.data(), folder.data());
    });
}

HRESULT ServerModule::TypeInfo(REFIID iid, ITypeInfo** info) noexcept {
    return Guard([&]() -> HRESULT {
        *info = nullptr;
        OleString path;
        HRESULT hr = GetModulePath(instance_, &path);
        if (FAILED(hr)) return hr;
        // The first library that knows iid wins. One that cannot be loaded is skipped, so a load
        // failure also ends as TYPE_E_ELEMENTNOTFOUND if no other library has the interface.
        for (std::size_t i = 0; i < typeLibCount_; ++i) {
            OleString file = TypeLibFile(path.c_str(), typeLibs_[i].resource);
            ComPtr<ITypeLib> typeLib;
            if (FAILED(LoadTypeLibEx(file.data(), REGKIND_NONE, typeLib.put()))) continue;
            if (SUCCEEDED(typeLib->GetTypeInfoOfGuid(iid, info))) return S_OK;
        }
        return TYPE_E_ELEMENTNOTFOUND;
    });
}

HRESULT ServerModule::UnregisterTypeLibs(const OLECHAR* path) noexcept {
    return Guard([&]() -> HRESULT {
        for (std::size_t i = 0; i < typeLibCount_; ++i) {
            // The temporary file name lives until the end of this full expression, so its c_str()
            // stays valid throughout the call.
            const HRESULT hr =
                UnregisterModuleTypeLib(TypeLibFile(path, typeLibs_[i].resource).c_str());
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

#else

// There is no type library file here: the entries that registering one writes, pointing at the
// module, so that a reader of the registry finds the library where it would on Windows.
HRESULT RegisterModuleTypeLib(const OLECHAR* path, const TypeLibInfo& typeLib) noexcept {
    return Guard([&]() -> HRESULT {
        // A GUID in braces takes 38 characters plus the terminator, so 40 is enough.
        OLECHAR libid[40];
        if (!StringFromGUID2(*typeLib.libid, libid, 40)) return E_FAIL;
        OLECHAR version[128];
        // Version numbers are written in hexadecimal, as type library keys require: version 1.10
        // becomes 1.a.
        wsprintfW(version, OLESTR("TypeLib\\%s\\%x.%x"), libid, typeLib.major, typeLib.minor);
        OLECHAR platform[32];
        // The locale is hexadecimal without a prefix, so 0x409 in a 64-bit build gives 409\win64.
        // The pointer size picks the platform key.
        wsprintfW(platform, OLESTR("%lx\\%s"), typeLib.lcid,
                  sizeof(void*) == 4 ? OLESTR("win32") : OLESTR("win64"));
        const OleString module(path);
        const OleString file = TypeLibFile(path, typeLib.resource);
        const OleString folder = module.substr(0, module.find_last_of(OLESTR("/")) + 1);

        struct Entry {
            const OLECHAR* subkey;  // under the version key
            const OLECHAR* text;
        };
        // The entries borrow the buffers and strings above, which have to outlive the loop. The
        // null subkey stands for the version key's own default value.
        const Entry entries[] = {
            {nullptr, typeLib.helpString},
            {OLESTR("FLAGS"), OLESTR("0")},
            {platform, file.c_str()},
            {OLESTR("HELPDIR"), folder.c_str()},
        };
        RegKey versionKey;
        LSTATUS status = versionKey.Create(HKEY_CLASSES_ROOT, version);
        for (const Entry& e : entries) {
            // Tested at the top so that a failed Create of the version key also skips the entries.
            // Those written before a failure remain.
            if (status != ERROR_SUCCESS) break;
            if (!e.subkey) {
                status = versionKey.SetString(nullptr, e.text);
                continue;
            }
            RegKey key;
            status = key.Create(versionKey.get(), e.subkey);
            if (status == ERROR_SUCCESS) status = key.SetString(nullptr, e.text);
        }
        // The particular registry error is folded into one type library error code.
        return status == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
    });
}

#endif

}  // namespace zel
