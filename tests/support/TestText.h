// Text helpers for tests: platform strings to and from UTF-8, so that expectations are plain
// narrow literals on both lanes (OLECHAR is char16_t on one and wchar_t on the other).
#pragma once

#include "platform/ZelHolders.h"

#include <optional>
#include <string>

namespace zeltest {

using OleString = std::basic_string<OLECHAR>;

std::string Utf8(const OLECHAR* text, std::size_t chars);
// A BSTR's whole text (all SysStringLen characters); a null string gives "".
std::string Utf8(BSTR text);
OleString Ole(const char* utf8);
// A new BSTR of the text; nullptr gives a null string.
zel::Bstr Bstr(const char* utf8);

// The object's last error text through IZelHelperBase; nullopt when the text is null.
std::optional<std::string> ErrorText(IUnknown* object);
// Sets it through SetLastErrorInfo; nullptr makes it null.
HRESULT SetErrorText(IUnknown* object, const char* text);

template <class I>
zel::ComPtr<I> Query(IUnknown* object, REFIID iid) {
    zel::ComPtr<I> p;
    if (object) object->QueryInterface(iid, p.put_void());
    return p;
}

}  // namespace zeltest
