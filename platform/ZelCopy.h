// Copies of short pieces (a name, a word, a number's text) into a buffer sized for them, for
// the writers that make records by the hundred thousand: the controller's answers and the tool's
// output. The C library's copy costs more than such a piece.
#pragma once

#include <cstddef>
#include <cstring>

namespace zel {

// n bytes from `from` to p in at most two moves of a fixed size that overlap, reading nothing
// outside [from, from + n); returns p + n.
[[gnu::always_inline]] inline char* CopyShort(char* p, const char* from, std::size_t n) noexcept {
    if (n >= 8 && n <= 16) {
        std::memcpy(p, from, 8);
        std::memcpy(p + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(p, from, 4);
        std::memcpy(p + n - 4, from + n - 4, 4);
    } else if (n >= 2 && n < 4) {
        std::memcpy(p, from, 2);
        std::memcpy(p + n - 2, from + n - 2, 2);
    } else if (n == 1) {
        *p = *from;
    } else if (n > 16) {
        std::memcpy(p, from, n);
    }
    return p + n;
}

}  // namespace zel
