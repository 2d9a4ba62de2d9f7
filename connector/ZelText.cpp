#include "connector/ZelText.h"

#include "platform/ZelUtf8.h"

namespace zel::conn {

namespace {

char32_t NextCodePoint(const unsigned char*& p, const unsigned char* end) noexcept {
    const char32_t cp = utf8::Next(p, end);
    return cp == utf8::kInvalid ? utf8::kReplacement : cp;
}

}  // namespace

BSTR Utf8ToBstr(std::string_view text) noexcept {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    // Answers are nearly always ASCII: then the string is the bytes widened, in one pass the
    // compiler vectorises.
    if (IsAscii(text)) {
        const UINT n = static_cast<UINT>(text.size());
        BSTR out = SysAllocStringLen(nullptr, n);
        if (!out) return nullptr;
        for (UINT i = 0; i < n; ++i) out[i] = static_cast<OLECHAR>(begin[i]);
        return out;
    }
    // Count first, then fill the string in place; runs of ASCII go without decoding.
    UINT units = 0;
    for (const unsigned char* p = begin; p < end;) {
        const unsigned char* ascii = utf8::SkipAscii(p, end);
        units += static_cast<UINT>(ascii - p);
        p = ascii;
        if (p < end) units += static_cast<UINT>(utf8::Utf16Units(NextCodePoint(p, end)));
    }
    BSTR out = SysAllocStringLen(nullptr, units);
    if (!out) return nullptr;
    OLECHAR* o = out;
    for (const unsigned char* p = begin; p < end;) {
        const unsigned char* ascii = utf8::SkipAscii(p, end);
        while (p < ascii) *o++ = static_cast<OLECHAR>(*p++);
        if (p == end) break;
        o = utf8::PutUtf16(o, NextCodePoint(p, end));
    }
    *o = 0;
    return out;
}

bool IsAscii(std::string_view text) noexcept {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    return utf8::SkipAscii(begin, begin + text.size()) == begin + text.size();
}

std::string BstrToUtf8(const OLECHAR* text, UINT length) {
    return utf8::FromUtf16(text, length);
}

}  // namespace zel::conn
