// The module the automation classes are linked into here: the test program itself. Its type
// information is not needed, as these tests use the vtable half only.
#include "automation/ZelAutoSystem.h"
#include "com/ZelServerModule.h"

namespace {
zel::ClassEntry g_classes[] = {
    {&CLSID_ZelIOSystemAutomation, &zel::CreateInstance<CZelAutoSystem>, 0},
};
constinit zel::ServerModule g_module(g_classes, zel::TypeLibInfo{nullptr, 0, 0, 0, nullptr});
}  // namespace

zel::ServerModule& zel::ThisModule() noexcept {
    return g_module;
}
