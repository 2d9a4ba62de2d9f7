// Shared between the stand-ins: the allocation-failure switch of the test hooks.
#pragma once

namespace zel::posix {

// True when this allocation is the one the test asked to fail.
bool ShouldFailAllocation() noexcept;

}  // namespace zel::posix
