// Shared between the stand-ins: conversions between the platform's UTF-16 and the UTF-8 of file
// names and files.
#pragma once

#include "platform/ZelPlatform.h"

#include <string>

namespace zel::posix {

std::string ToUtf8(const char16_t* text, size_t length);
inline std::string ToUtf8(const std::u16string& text) {
    return ToUtf8(text.data(), text.size());
}
std::string ToUtf8(const char16_t* text);

// Malformed bytes become U+FFFD.
std::u16string FromUtf8(const std::string& text);

// The upper-case form used by case-insensitive comparisons (registry names, VarBstrCmp).
char16_t FoldCase(char16_t c) noexcept;

// The last-error value of the calling thread, as GetLastError reads it.
void SetLastError(DWORD error) noexcept;

}  // namespace zel::posix
