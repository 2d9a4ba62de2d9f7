// The one allocation behind every record array: the decoders allocate the arrays they hand to an
// enumerator with it, and an enumerator allocates its copies with it, so whoever ends up owning an
// array frees it with the matching release.
#pragma once

#include "platform/ZelPlatform.h"

#include <cstddef>
#include <type_traits>

namespace zel {

// count records of size bytes each, zero-filled; non-null for 0 records. Null when the byte size
// does not fit in 32 bits (the contract's sizes are 32-bit) or memory is short.
void* AllocRecordArrayMemory(size_t count, size_t size) noexcept;

// Releases an array from AllocRecordArrayMemory (null allowed); the records' strings are the
// caller's business.
void FreeRecordArrayMemory(void* p) noexcept;

template <class T>
T* AllocRecordArray(size_t count) noexcept {
    static_assert(std::is_trivially_copyable_v<T>, "records are plain data");
    return static_cast<T*>(AllocRecordArrayMemory(count, sizeof(T)));
}

namespace testing {

// The n-th record-array allocation from now fails (1: the next one); 0 switches this off. Works on
// both lanes, beside the native platform's own allocation-failure switch.
void FailRecordAllocation(int n) noexcept;

}  // namespace testing
}  // namespace zel
