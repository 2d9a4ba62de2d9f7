#include "tools/zelio/Text.h"

#include <cstdio>

namespace zelio {

std::string ToUtf8(const OLECHAR* text) {
    std::string out;
    if (!text) return out;
    for (const OLECHAR* s = text; *s; ++s) {
        char32_t c = static_cast<char16_t>(*s);
        if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(s[1]) - 0xDC00);
            ++s;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

OleString FromUtf8(std::string_view text) {
    OleString out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t c = 0xFFFD;
        size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b >> 5) == 0x6 && i + 1 < text.size()) {
            c = ((b & 0x1F) << 6) | (text[i + 1] & 0x3F);
            n = 2;
        } else if ((b >> 4) == 0xE && i + 2 < text.size()) {
            c = ((b & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            n = 3;
        } else if ((b >> 3) == 0x1E && i + 3 < text.size()) {
            c = ((b & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
                (text[i + 3] & 0x3F);
            n = 4;
        }
        if (c >= 0x10000) {
            out += static_cast<OLECHAR>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<OLECHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<OLECHAR>(c);
        }
        i += n;
    }
    return out;
}

const char* ResultName(HRESULT hr) {
    struct Named {
        HRESULT hr;
        const char* name;
    };
    static const Named kNames[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_ABORT, "E_ABORT"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        // What the connection component reports for its own failures.
        {HRESULT_FROM_WIN32(13L), "HRESULT_FROM_WIN32(ERROR_INVALID_DATA)"},
        {HRESULT_FROM_WIN32(1168L), "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)"},
        {HRESULT_FROM_WIN32(1225L), "HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED)"},
        {HRESULT_FROM_WIN32(1236L), "HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED)"},
        {HRESULT_FROM_WIN32(1460L), "HRESULT_FROM_WIN32(ERROR_TIMEOUT)"},
        {HRESULT_FROM_WIN32(1610L), "HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION)"},
    };
    for (const Named& n : kNames)
        if (n.hr == hr) return n.name;
    return "";
}

std::string DescribeResult(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    std::string out = buf;
    if (const char* name = ResultName(hr); *name) {
        out += " (";
        out += name;
        out += ')';
    }
    return out;
}

}  // namespace zelio
