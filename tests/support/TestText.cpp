#include "tests/support/TestText.h"

#include "service/types/ZelIOSystem.h"

namespace zeltest {

std::string Utf8(const OLECHAR* text, std::size_t chars) {
    std::string out;
    for (std::size_t i = 0; i < chars; ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < chars) {
            const char32_t low = static_cast<char16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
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

std::string Utf8(BSTR text) {
    return text ? Utf8(text, SysStringLen(text)) : std::string();
}

OleString Ole(const char* utf8) {
    OleString out;
    const auto* s = reinterpret_cast<const unsigned char*>(utf8);
    while (*s) {
        char32_t c = *s++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (more) c &= 0x3F >> more;
        for (; more && (*s & 0xC0) == 0x80; --more) c = (c << 6) | (*s++ & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<OLECHAR>(0xD800 + (c >> 10));
            out += static_cast<OLECHAR>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<OLECHAR>(c);
        }
    }
    return out;
}

zel::Bstr Bstr(const char* utf8) {
    if (!utf8) return zel::Bstr();
    const OleString text = Ole(utf8);
    return zel::Bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
}

std::optional<std::string> ErrorText(IUnknown* object) {
    const auto helper = Query<IZelHelperBase>(object, IID_IZelHelperBase);
    if (!helper) return "<no IZelHelperBase>";
    zel::Bstr text;
    if (FAILED(helper->GetLastErrorInfo(text.put()))) return "<GetLastErrorInfo failed>";
    if (!text) return std::nullopt;
    return Utf8(text.get());
}

HRESULT SetErrorText(IUnknown* object, const char* text) {
    const auto helper = Query<IZelHelperBase>(object, IID_IZelHelperBase);
    if (!helper) return E_NOINTERFACE;
    zel::Variant v = zel::Variant::FromBstr(Bstr(text).release());
    return helper->SetLastErrorInfo(v.get());
}

}  // namespace zeltest
