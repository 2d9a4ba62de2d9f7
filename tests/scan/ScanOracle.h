// Runs a pattern through the reader and through the C library's sscanf and renders both results
// alike, so that a table or a fuzzer can compare them: "<result>:" and one item per assigned
// conversion (a number, 'text' for %c and %[, n=<count> for %n, "-" when not written).
#pragma once

#include "search/ZelScan.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zel::scantest {

using Text = std::basic_string<OLECHAR>;

// What one assigned conversion writes: its letter (d u x f c [ n), length modifier and width.
struct Conversion {
    char letter;
    char length;
    int width;
};

// Read independently of the reader's own parser, so that a fault there shows as a difference.
inline std::vector<Conversion> ConversionsOf(std::string_view pattern) {
    std::vector<Conversion> out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (++i < pattern.size() && pattern[i] == '%') continue;
        const bool assigned = i >= pattern.size() || pattern[i] != '*';
        if (!assigned) ++i;
        int width = 0;
        for (; i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9'; ++i) {
            width = width * 10 + (pattern[i] - '0');
        }
        char length = 0;
        if (i < pattern.size() && (pattern[i] == 'h' || pattern[i] == 'l')) length = pattern[i++];
        if (i >= pattern.size()) break;
        const char letter = pattern[i];
        if (letter == '[') {
            size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '^') ++j;
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') ++j;
            i = j;
        }
        if (assigned) out.push_back({letter, length, width});
    }
    return out;
}

constexpr int kSlots = 12;
constexpr int kSlotChars = 128;

// Argument storage of either side, filled with one byte before a run.
template <typename Char>
struct Slots {
    struct alignas(8) Slot {
        unsigned char bytes[kSlotChars * sizeof(Char)];
    };
    explicit Slots(unsigned char fill) : fill(fill) { std::memset(slot.data(), fill, sizeof slot); }
    unsigned char* operator[](int i) { return slot[i].bytes; }

    // Whether the T at byte offset of slot i still holds the fill.
    template <typename T>
    bool Untouched(int i, size_t offset = 0) const {
        for (size_t b = 0; b < sizeof(T); ++b) {
            if (slot[i].bytes[offset + b] != fill) return false;
        }
        return true;
    }
    template <typename T>
    T Get(int i, size_t offset = 0) const {
        T value;
        std::memcpy(&value, slot[i].bytes + offset, sizeof value);
        return value;
    }

    std::array<Slot, kSlots> slot;
    unsigned char fill;
};

// One scan run twice, over storage filled with two different bytes. A value is not written only
// when it still holds the fill in both runs: any value read differs from at least one of the two
// fills, so none (0xA5A5A5A5 read by %lx, say) can pass for untouched.
template <typename Char>
struct Runs {
    template <typename Scan>
    explicit Runs(Scan scan) : results{scan(first), scan(second)} {}

    template <typename T>
    bool Written(int i, size_t offset = 0) const {
        return !first.template Untouched<T>(i, offset) || !second.template Untouched<T>(i, offset);
    }
    template <typename T>
    T Get(int i, size_t offset = 0) const {
        return first.template Untouched<T>(i, offset) ? second.template Get<T>(i, offset)
                                                      : first.template Get<T>(i, offset);
    }

    Slots<Char> first{0xA5}, second{0x5A};
    int results[2];
};

inline std::string RenderFloat(float value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

inline std::string RenderHex(unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%#llx", value);
    return text;
}

// Renders the conversions of either side. Long is the C library's long for "l" (64 bits on
// Linux); both render its low 32 bits, the width of the reader's LONG and ULONG.
template <typename Char, typename Long>
std::string Render(const std::vector<Conversion>& conversions, const Runs<Char>& slots) {
    // Both runs must agree on the result; a reader whose result depends on what the storage
    // held shows as two numbers.
    std::string out = std::to_string(slots.results[0]);
    if (slots.results[1] != slots.results[0]) out += "/" + std::to_string(slots.results[1]);
    out += ":";
    for (int i = 0; i < static_cast<int>(conversions.size()) && i < kSlots; ++i) {
        const Conversion& c = conversions[i];
        out += ' ';
        const bool wide = c.length == 'l';
        const bool half = c.length == 'h';
        const bool written = c.letter == 'c' || c.letter == '[' ? slots.template Written<Char>(i)
                             : wide                             ? slots.template Written<Long>(i)
                             : half                             ? slots.template Written<short>(i)
                                                                : slots.template Written<int>(i);
        if (!written) {
            out += '-';
            continue;
        }
        switch (c.letter) {
            case 'd': {
                const long long v = wide   ? static_cast<int32_t>(slots.template Get<Long>(i))
                                    : half ? slots.template Get<short>(i)
                                           : slots.template Get<int>(i);
                out += std::to_string(v);
                break;
            }
            case 'u':
            case 'x': {
                const unsigned long long v =
                    wide   ? static_cast<uint32_t>(slots.template Get<Long>(i))
                    : half ? slots.template Get<unsigned short>(i)
                           : slots.template Get<unsigned>(i);
                out += c.letter == 'x' ? RenderHex(v) : std::to_string(v);
                break;
            }
            case 'f':
                out += RenderFloat(slots.template Get<float>(i));
                break;
            case 'n':
                out += "n=" + std::to_string(slots.template Get<int>(i));
                break;
            case 'c':
            case '[': {
                out += '\'';
                const int limit = c.letter == 'c' ? (c.width ? c.width : 1) : kSlotChars;
                for (int k = 0; k < limit; ++k) {
                    const size_t at = k * sizeof(Char);
                    if (!slots.template Written<Char>(i, at)) break;
                    const Char ch = slots.template Get<Char>(i, at);
                    if (c.letter == '[' && ch == 0) break;
                    const auto code = static_cast<unsigned long>(ch);
                    if (code >= 0x20 && code < 0x7F) {
                        out += static_cast<char>(code);
                    } else {
                        char escaped[16];
                        std::snprintf(escaped, sizeof escaped, "\\u%04lx", code);
                        out += escaped;
                    }
                }
                out += '\'';
                break;
            }
            default:
                out += '?';
        }
    }
    return out;
}

// The reader on text (UTF-16, or bytes as a search reads an ASCII answer), ending at end (or at a
// NUL). With pre-parsed set, through a ScanPattern made at run time.
template <typename TextChar>
std::string ScanWithReader(const TextChar* text, const TextChar* end, const char* pattern,
                           bool preParsed = false) {
    const Runs<OLECHAR> runs([&](Slots<OLECHAR>& s) {
        if (preParsed) {
            const ScanPattern parsed(pattern);
            return parsed(text, end, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9],
                          s[10], s[11]);
        }
        return Scan(text, end, pattern, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9],
                    s[10], s[11]);
    });
    return Render<OLECHAR, uint32_t>(ConversionsOf(pattern), runs);
}

// The decoders' one-pass reader driven by one of their record patterns: each directive and the
// character behind it become the UsualFields call a decoder makes for them (white space behind
// a decimal: DecimalThenSpace). Rendered as ScanWithReader renders; empty when the reader
// declines the text.
template <typename TextChar>
std::optional<std::string> ScanUsually(const TextChar* text, const TextChar* end,
                                       std::string_view pattern) {
    bool failed = false;
    const Runs<OLECHAR> runs([&](Slots<OLECHAR>& s) {
        UsualFields f(text, end);
        int slot = 0, assigned = 0;
        for (size_t i = 0; i < pattern.size() && !f.Failed();) {
            if (pattern[i] != '%') {
                f.Expect(pattern[i++]);
                continue;
            }
            int width = 0;
            for (++i; pattern[i] >= '0' && pattern[i] <= '9'; ++i)
                width = width * 10 + pattern[i] - '0';
            const char length = pattern[i] == 'h' || pattern[i] == 'l' ? pattern[i++] : 0;
            const char letter = pattern[i++];
            if (letter == '[') i = pattern.find(']', i + 2) + 1;  // the decoders' sets are [^x]
            unsigned char* out = s[slot++];
            if (letter == 'n') {
                const int n = static_cast<int>(f.Position() - text);
                std::memcpy(out, &n, sizeof n);
                continue;
            }
            ++assigned;
            const char behind = i < pattern.size() ? pattern[i++] : 0;
            auto integer = [&](auto value) {
                if (letter == 'x') {
                    f.Hex(value, behind);
                } else if (behind == '\t') {
                    f.DecimalThenSpace(value);
                } else {
                    f.Decimal(value, behind);
                }
                std::memcpy(out, &value, sizeof value);
            };
            if (letter == 'f') {
                float value = 0;
                f.Float(value, behind);
                std::memcpy(out, &value, sizeof value);
            } else if (letter == 'c') {
                OLECHAR c = 0;
                f.Char(c, behind);
                std::memcpy(out, &c, sizeof c);
            } else if (letter == '[') {
                const TextChar* first = nullptr;
                UINT n = 0;
                f.Text(first, n, behind, width);
                const OLECHAR nul = 0;
                for (UINT k = 0; !f.Failed() && k < n; ++k) {
                    const OLECHAR unit = static_cast<OLECHAR>(scanchars::CodeOf(first[k]));
                    std::memcpy(out + k * sizeof(OLECHAR), &unit, sizeof unit);
                }
                std::memcpy(out + n * sizeof(OLECHAR), &nul, sizeof nul);
            } else if (length == 'h') {
                integer(static_cast<unsigned short>(0));
            } else if (letter == 'd') {
                integer(0);
            } else {
                integer(0u);
            }
        }
        failed = failed || f.Failed();
        return assigned;
    });
    if (failed) return std::nullopt;
    return Render<OLECHAR, uint32_t>(ConversionsOf(pattern), runs);
}

// The C library's sscanf on the same text as ASCII (it ends at the first NUL).
inline std::string ScanWithCLibrary(const std::string& text, const char* pattern) {
    const Runs<char> runs([&](Slots<char>& s) {
        return std::sscanf(text.c_str(), pattern, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7],
                           s[8], s[9], s[10], s[11]);
    });
    return Render<char, unsigned long>(ConversionsOf(pattern), runs);
}

inline Text Widen(std::string_view ascii) {
    Text out;
    for (char c : ascii) out += static_cast<OLECHAR>(static_cast<unsigned char>(c));
    return out;
}

}  // namespace zel::scantest
