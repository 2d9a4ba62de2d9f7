// Shared between the stand-ins: classes served by modules that the registry names.
#pragma once

#include "platform/ZelPlatform.h"

namespace zel::posix {

// The class object of clsid from the module its InprocServer32 entry names, loading the module
// on first use; REGDB_E_CLASSNOTREG when the registry knows no such class.
HRESULT GetModuleClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept;

}  // namespace zel::posix
