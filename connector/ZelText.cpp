#include "connector/ZelText.h"

#include "connector/ZelUtf8.h"

namespace zel::conn {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

char32_t NextCodePoint(const unsigned char*& p, const unsigned char* end) noexcept {
    const char32_t cp = utf8::Next(p, end);
    return cp == utf8::kInvalid ? kReplacement : cp;
}

}  // namespace

BSTR Utf8ToBstr(std::string_view text) noexcept {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    // Count first, then fill the string in place; runs of ASCII go without decoding.
    UINT units = 0;
    for (const unsigned char* p = begin; p < end;) {
        const unsigned char* ascii = utf8::SkipAscii(p, end);
        units += static_cast<UINT>(ascii - p);
        p = ascii;
        if (p < end) units += NextCodePoint(p, end) > 0xFFFF ? 2 : 1;
    }
    BSTR out = SysAllocStringLen(nullptr, units);
    if (!out) return nullptr;
    OLECHAR* o = out;
    for (const unsigned char* p = begin; p < end;) {
        const unsigned char* ascii = utf8::SkipAscii(p, end);
        while (p < ascii) *o++ = static_cast<OLECHAR>(*p++);
        if (p == end) break;
        const char32_t cp = NextCodePoint(p, end);
        if (cp > 0xFFFF) {
            *o++ = static_cast<OLECHAR>(0xD800 + ((cp - 0x10000) >> 10));
            *o++ = static_cast<OLECHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            *o++ = static_cast<OLECHAR>(cp);
        }
    }
    *o = 0;
    return out;
}

std::string BstrToUtf8(const OLECHAR* text, UINT length) {
    std::string out;
    out.reserve(length);
    for (UINT i = 0; i < length; ++i) {
        char32_t cp = static_cast<char16_t>(text[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length &&
            static_cast<char16_t>(text[i + 1]) >= 0xDC00 &&
            static_cast<char16_t>(text[i + 1]) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(text[++i]) - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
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
    return out;
}

}  // namespace zel::conn
