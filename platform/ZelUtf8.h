// UTF-8 and UTF-16, in one place for every part of the system: the frame checks of the wire,
// the conversions of the connection component, the tool and the native stand-ins. Invalid input
// (an overlong or truncated sequence, an unpaired surrogate) becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point at p (p < end) of UTF-16 text, advancing past it; an unpaired surrogate gives
// kReplacement.
template <class Unit>
char32_t NextUtf16(const Unit*& p, const Unit* end) noexcept {
    const char32_t c = static_cast<char16_t>(*p++);
    if (c < 0xD800 || c > 0xDFFF) return c;
    if (c <= 0xDBFF && p < end) {
        const char32_t low = static_cast<char16_t>(*p);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++p;
            return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return kReplacement;
}

inline void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 text of length units (char16_t on native, wchar_t on win32) as UTF-8.
template <class Unit>
std::string FromUtf16(const Unit* text, std::size_t length) {
    std::string out(length, '\0');
    std::size_t n = 0;
    const Unit* p = text;
    const Unit* const end = text + length;
    // Runs of ASCII, nearly all of every text here, go straight in.
    while (p < end && static_cast<char16_t>(*p) < 0x80) out[n++] = static_cast<char>(*p++);
    out.resize(n);
    while (p < end) AppendUtf8(out, NextUtf16(p, end));
    return out;
}

// How many UTF-16 units cp takes: a surrogate pair beyond U+FFFF.
inline constexpr std::size_t Utf16Units(char32_t cp) noexcept {
    return cp > 0xFFFF ? 2 : 1;
}

// Writes cp (at most U+10FFFF) at o as Utf16Units(cp) units; returns the position behind them.
template <class Unit>
Unit* PutUtf16(Unit* o, char32_t cp) noexcept {
    if (cp > 0xFFFF) {
        *o++ = static_cast<Unit>(0xD800 + ((cp - 0x10000) >> 10));
        *o++ = static_cast<Unit>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
        *o++ = static_cast<Unit>(cp);
    }
    return o;
}

// UTF-8 as UTF-16 in units of Unit.
template <class Unit>
std::basic_string<Unit> ToUtf16(std::string_view text) {
    std::basic_string<Unit> out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        char32_t cp = Next(p, end);
        if (cp == kInvalid) cp = kReplacement;
        Unit units[2];
        out.append(units, PutUtf16(units, cp));
    }
    return out;
}

}  // namespace zel::utf8
