#include "enum/ZelRecordArray.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace zel {
namespace {

std::atomic<int> g_failCountdown{0};

// Counts one allocation down; true for the one the switch picked.
bool FailThisAllocation() noexcept {
    int n = g_failCountdown.load(std::memory_order_relaxed);
    while (n > 0 && !g_failCountdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return n == 1;
}

}  // namespace

void* AllocRecordArrayMemory(size_t count, size_t size) noexcept {
    if (FailThisAllocation()) return nullptr;
    if (size != 0 && count > UINT32_MAX / size) return nullptr;
    const size_t bytes = count * size;
    // One byte for an empty array: an empty range is still a valid, non-null one.
    void* p = CoTaskMemAlloc(bytes != 0 ? bytes : 1);
    if (p) std::memset(p, 0, bytes);
    return p;
}

void FreeRecordArrayMemory(void* p) noexcept {
    CoTaskMemFree(p);
}

namespace testing {
void FailRecordAllocation(int n) noexcept {
    g_failCountdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace zel
