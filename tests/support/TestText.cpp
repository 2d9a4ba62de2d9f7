/*
 * Converts between UTF-8 and platform strings, and reads or sets an object's error text through
 * IZelHelperBase, which Query obtains.
 */
#include "tests/support/TestText.h"

#include "platform/ZelUtf8.h"
#include "service/types/ZelIOSystem.h"

namespace zeltest {

std::string Utf8(const OLECHAR* text, std::size_t chars) {
    return zel::utf8::FromUtf16(text, chars);
}

std::string Utf8(BSTR text) {
    return text ? Utf8(text, SysStringLen(text)) : std::string();
}

OleString Ole(const char* utf8) {
    return zel::utf8::ToUtf16<OLECHAR>(utf8);
}

zel::Bstr Bstr(const char* utf8) {
    // Null stays distinct from "": the latter allocates an empty, non-null BSTR.
    if (!utf8) return zel::Bstr();
    const OleString text = Ole(utf8);
    return zel::Bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
}

// Failures return marker texts, not nullopt, so a comparison cannot mistake them for a cleared
// error text.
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
    // A missing interface is reported as a result, so the caller's check on the HRESULT shows it.
    if (!helper) return E_NOINTERFACE;
    zel::Variant v = zel::Variant::FromBstr(Bstr(text).release());
    return helper->SetLastErrorInfo(v.get());
}

}  // namespace zeltest
