#include "com/ZelModuleLock.h"

namespace zel {
namespace {
LONG volatile g_lockCount = 0;
}

LONG ModuleLockCount() noexcept { return g_lockCount; }
void ModuleLockAcquire() noexcept { InterlockedIncrement(&g_lockCount); }
void ModuleLockRelease() noexcept { InterlockedDecrement(&g_lockCount); }

}  // namespace zel
