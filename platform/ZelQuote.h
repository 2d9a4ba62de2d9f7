// Text that comes from outside the program goes into messages only as short escaped excerpts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel::text {

// At most maxChars characters of text for a message, with control characters and bytes that
// are not UTF-8 written as escapes (so that a NUL cannot cut the message short), and "..." when
// it was cut. Quote puts it in double quotes.
std::string Excerpt(std::string_view text, std::size_t maxChars = 40);
std::string Quote(std::string_view text, std::size_t maxChars = 40);

}  // namespace zel::text
