// UTF-8 (the wire and the controller) to UTF-16 BSTRs (the interfaces) and back.
#pragma once

#include "platform/ZelPlatform.h"

#include <string>
#include <string_view>

namespace zel::conn {

// A new BSTR; invalid UTF-8 becomes U+FFFD. Null when memory is short.
BSTR Utf8ToBstr(std::string_view text) noexcept;
// Whether every byte of text is ASCII, so that it reads alike as bytes and as UTF-16.
bool IsAscii(std::string_view text) noexcept;
// Null gives an empty text; an unpaired surrogate becomes U+FFFD.
std::string BstrToUtf8(const OLECHAR* text, UINT length);
inline std::string BstrToUtf8(BSTR text) {
    return BstrToUtf8(text, text ? SysStringLen(text) : 0);
}

}  // namespace zel::conn
