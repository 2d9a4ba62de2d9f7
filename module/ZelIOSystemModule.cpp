// The ZelIOSystem module: its two specified creatable classes with one registry script for
// both, the automation class, and the type libraries ZELIOSYSTEMLib and ZelIOSystemAutomationLib.
#include "module/ZelIOSystemResources.h"
#include "automation/ZelAutoSystem.h"
#include "com/ZelServerModule.h"
#include "service/ZelIOSystemImpl.h"

namespace {

zel::ClassEntry g_classes[] = {
    {&CLSID_ZelIOSystem, &zel::CreateInstance<CZelIOSystem>, IDR_ZELIOSYSTEM},
    {&CLSID_ZelIOSystem2, &zel::CreateInstance<CZelIOSystem2>, IDR_ZELIOSYSTEM},
    {&CLSID_ZelIOSystemAutomation, &zel::CreateInstance<CZelAutoSystem>, IDR_ZELAUTOMATION},
};

constexpr zel::TypeLibInfo kTypeLibs[] = {
    {&LIBID_ZELIOSYSTEMLib, 1, 0, 0x409, OLESTR("ZelIOSystem 1.0 Type Library")},
    {&LIBID_ZelIOSystemAutomationLib, 1, 0, 0x409,
     OLESTR("ZelIOSystem Automation 1.0 Type Library"), 2},
};

constinit zel::ServerModule g_module(g_classes, kTypeLibs);

}  // namespace

zel::ServerModule& zel::ThisModule() noexcept {
    return g_module;
}
