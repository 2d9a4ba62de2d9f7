// Resources of a win32 module, from its resource section (the .rc file).
#include "com/ZelServerModule.h"

namespace zel {

bool FindModuleResource(HMODULE module, const OLECHAR* type, UINT id, const char** data,
                        std::size_t* size) noexcept {
    HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!info) return false;
    HGLOBAL loaded = LoadResource(module, info);
    if (!loaded) return false;
    *data = static_cast<const char*>(LockResource(loaded));
    *size = SizeofResource(module, info);
    return *data != nullptr;
}

}  // namespace zel
