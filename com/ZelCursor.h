// The cursor of an enumerator over a fixed number of items (IEnumVARIANT, IEnumConnections, ...).
#pragma once

#include "platform/ZelPlatform.h"

#include <cstddef>

namespace zel {

// Skip's rule of every enumerator interface: S_FALSE, at the end, when fewer than celt are left.
inline HRESULT SkipCursor(std::size_t size, std::size_t* next, ULONG celt) noexcept {
    if (celt > size - *next) {
        *next = size;
        return S_FALSE;
    }
    *next += celt;
    return S_OK;
}

}  // namespace zel
