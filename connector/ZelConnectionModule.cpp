// The ZelConnection module: the connection factory class, registered like the server's classes;
// it has no type library (its interfaces are custom and compiled in by its users).
#include "connector/ZelConnectionObjects.h"
#include "connector/ZelConnectionResources.h"
#include "com/ZelServerModule.h"

namespace {

zel::ClassEntry g_classes[] = {
    {&CLSID_ZelConnectionFactory, &zel::CreateInstance<zel::conn::CZelConnectionFactory>,
     IDR_ZELCONNECTIONFACTORY},
};

constinit zel::ServerModule g_module(g_classes, zel::TypeLibInfo{nullptr, 0, 0, 0, nullptr});

}  // namespace

zel::ServerModule& zel::ThisModule() noexcept {
    return g_module;
}
