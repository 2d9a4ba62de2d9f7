// One UTF-8 decoding step, shared by the frame checks and the conversion to UTF-16.
#pragma once

#include <cstdint>
#include <cstring>

namespace zel::utf8 {

// How many bytes from p on are ASCII. Answers are almost all ASCII: eight bytes at a time.
inline const unsigned char* SkipAscii(const unsigned char* p, const unsigned char* end) noexcept {
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) break;
        p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    return p;
}

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at p (p < end) and advances p past it; an invalid sequence (overlong,
// surrogate, beyond U+10FFFF, truncated) gives kInvalid and advances by one byte.
inline char32_t Next(const unsigned char*& p, const unsigned char* end) noexcept {
    const unsigned char c = *p++;
    if (c < 0x80) return c;
    int more;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        more = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        more = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        more = 3;
        cp = c & 0x07;
    } else {
        return kInvalid;
    }
    if (end - p < more) return kInvalid;
    for (int i = 0; i < more; ++i) {
        if ((p[i] & 0xC0) != 0x80) return kInvalid;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[more] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return kInvalid;
    p += more;
    return cp;
}

}  // namespace zel::utf8
