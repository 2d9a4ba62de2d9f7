// UTF-16 and UTF-8, and the thread's last error.
#include "platform/posix/ZelText.h"

#include "platform/ZelUtf8.h"

#include <cwctype>

namespace zel::posix {

namespace {

// One value per thread, so reads and writes need no lock.
thread_local DWORD t_lastError = ERROR_SUCCESS;

}  // namespace

std::string ToUtf8(const char16_t* text, size_t length) {
    return utf8::FromUtf16(text, length);
}

std::string ToUtf8(const char16_t* text) {
    // The text must be non-null and end with a zero unit, which is not converted.
    size_t n = 0;
    while (text[n]) ++n;
    return ToUtf8(text, n);
}

std::u16string FromUtf8(const std::string& text) {
    return utf8::ToUtf16<char16_t>(text);
}

char16_t FoldCase(char16_t c) noexcept {
    // ASCII folds without the C locale: 'a' (0x61) becomes 0x41.
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
    // Depends on the C locale, and folds each surrogate half on its own.
    return char16_t(std::towupper(wint_t(c)));
}

void SetLastError(DWORD error) noexcept {
    t_lastError = error;
}

}  // namespace zel::posix

// Reading does not reset the value; it stays until this thread's next SetLastError.
extern "C" DWORD GetLastError(void) {
    return zel::posix::t_lastError;
}
