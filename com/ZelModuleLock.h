// The module lock count: the number of reasons the module must stay loaded. Every living object,
// aggregate and enumerator holds one count, as does each extra class-object reference and each
// LockServer(TRUE) not yet undone. One counter per module; it changes only by atomic steps.
#pragma once

#include "platform/ZelPlatform.h"

namespace zel {

LONG ModuleLockCount() noexcept;
void ModuleLockAcquire() noexcept;
void ModuleLockRelease() noexcept;

// Holds one count for its own lifetime.
class ModuleLockHold {
public:
    ModuleLockHold() noexcept { ModuleLockAcquire(); }
    ~ModuleLockHold() { ModuleLockRelease(); }
    ModuleLockHold(const ModuleLockHold&) = delete;
    ModuleLockHold& operator=(const ModuleLockHold&) = delete;
};

}  // namespace zel
