#include "com/ZelModuleLock.h"

namespace zel {
namespace {
LONG volatile g_lockCount = 0;
}

// An atomic read: DllCanUnloadNow may ask while other threads make and release objects.
LONG ModuleLockCount() noexcept { return __atomic_load_n(&g_lockCount, __ATOMIC_SEQ_CST); }
void ModuleLockAcquire() noexcept { InterlockedIncrement(&g_lockCount); }
void ModuleLockRelease() noexcept { InterlockedDecrement(&g_lockCount); }

}  // namespace zel
