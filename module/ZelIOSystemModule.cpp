// The ZelIOSystem module: its two creatable classes, one registry script for both, and the type
// library ZELIOSYSTEMLib.
#include "module/ZelIOSystemResources.h"
#include "com/ZelServerModule.h"
#include "service/ZelIOSystemImpl.h"

namespace {

zel::ClassEntry g_classes[] = {
    {&CLSID_ZelIOSystem, &zel::CreateInstance<CZelIOSystem>, IDR_ZELIOSYSTEM},
    {&CLSID_ZelIOSystem2, &zel::CreateInstance<CZelIOSystem2>, IDR_ZELIOSYSTEM},
};

constinit zel::ServerModule g_module(g_classes,
                                     zel::TypeLibInfo{&LIBID_ZELIOSYSTEMLib, 1, 0, 0x409,
                                                      OLESTR("ZelIOSystem 1.0 Type Library")});

}  // namespace

zel::ServerModule& zel::ThisModule() noexcept {
    return g_module;
}
