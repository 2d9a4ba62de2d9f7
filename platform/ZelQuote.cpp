/*
 * Turns text into a bounded, printable excerpt for messages: each character is decoded once, then
 * copied as it stood or written as an escape.
 */
#include "platform/ZelQuote.h"

#include "platform/ZelUtf8.h"

namespace zel::text {

namespace {

void AppendEscape(std::string& out, unsigned value, int digits, const char* prefix) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += prefix;
    // Takes the highest hex digit first: 0x1B with two digits shifts by 4, then 0, giving "1B".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Excerpt(std::string_view text, std::size_t maxChars) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    for (std::size_t chars = 0; p < end; ++chars) {
        // Tested before decoding, so text of exactly maxChars characters gets no "...". An escape
        // counts as one character, so the result can be longer than maxChars.
        if (chars == maxChars) {
            out += "...";
            break;
        }
        const auto* const start = p;
        const char32_t cp = utf8::Next(p, end);
        // Next moved on by one byte only, so *start is all that this escape has to show.
        if (cp == utf8::kInvalid) {
            AppendEscape(out, *start, 2, "\\x");
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            AppendEscape(out, cp, 2, "\\x");
        } else if (cp >= 0x80 && cp <= 0x9F) {
            AppendEscape(out, cp, 4, "\\u");
        } else {
            out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        }
    }
    return out;
}

std::string Quote(std::string_view text, std::size_t maxChars) {
    return '"' + Excerpt(text, maxChars) + '"';
}

}  // namespace zel::text
