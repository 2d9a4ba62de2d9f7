// Classes served by modules named in the registry.
#include "platform/posix/ZelModules.h"

namespace zel::posix {

HRESULT GetModuleClassObject(REFCLSID, REFIID, void**) noexcept {
    return REGDB_E_CLASSNOTREG;
}

}  // namespace zel::posix

extern "C" void CoFreeUnusedLibraries(void) {}
