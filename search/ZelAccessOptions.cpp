#include "search/ZelAccessOptions.h"

#include <charconv>

namespace {

// Appends text at pos and returns the position behind it; the caller has made room.
OLECHAR* Put(OLECHAR* pos, const OLECHAR* text) noexcept {
    while (*text) *pos++ = *text++;
    return pos;
}

}  // namespace

namespace zel {

bool IsSignalName(BSTR name) noexcept {
    const UINT length = SysStringLen(name);
    return length > 0 && length <= kMaxSignalName && !HasControlCharacter(name);
}

// "-Name " and " -Value " with a name of at most 99 characters and a value of at most 24 fit.
static_assert(6 + kMaxSignalName + 8 + 24 < kOptionChars);

void BuildWriteOptions(BSTR name, DOUBLE value, OLECHAR (&buffer)[kOptionChars]) noexcept {
    OLECHAR* pos = Put(Put(buffer, OLESTR("-Name ")), name);
    pos = Put(pos, OLESTR(" -Value "));
    char digits[32];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (const char* d = digits; d != end; ++d) *pos++ = static_cast<OLECHAR>(*d);
    *pos = 0;
}

void BuildReadOptions(BSTR name, OLECHAR (&buffer)[kOptionChars]) noexcept {
    *Put(Put(buffer, OLESTR("-Name ")), name) = 0;
}

}  // namespace zel
