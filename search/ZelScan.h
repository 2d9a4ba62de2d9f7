// The scan-pattern reader shared by every answer decoder: sscanf semantics applied directly to
// answer text, without a copy of the text and without allocation. The text is UTF-16 (an answer
// in a BSTR) or bytes, one character each (an ASCII answer as the controller sent it): the
// reader is one template over the character type, instantiated for both.
//
// Directives (the pattern is ASCII):
//   %d int*, %hd short*, %ld LONG*        signed decimal
//   %u unsigned*, %hu unsigned short*, %lu ULONG*
//                                         unsigned decimal; a sign is accepted and "-1" wraps, as
//                                         strtoul does
//   %x unsigned*, %hx unsigned short*, %lx ULONG*
//                                         unsigned hexadecimal with an optional sign and 0x / 0X
//   %f float*                             decimal and hexadecimal floats, exponents, inf, infinity,
//                                         nan and nan(chars), rounded exactly as strtof rounds
//   %c OLECHAR*                           width characters (default 1), white space included, no
//                                         terminating NUL
//   %[set] %[^set] OLECHAR*               one or more characters of the set ("]" first and "-" at
//                                         either end are members, "a-z" is a range); the buffer
//                                         gets a NUL, so %99[^;] needs 100 characters
// %c and %[ write UTF-16 units whatever the text: a byte becomes the unit of its value.
//   %n int*                               characters consumed so far; not counted
//   %%, literal characters                must match; white space in the pattern matches any run
//                                         of white space in the text, including none
// A width may precede every conversion and "*" suppresses the assignment. ULONG and LONG are 32
// bits on both lanes, so %lu and %ld never write a 64-bit long.
//
// Semantics are those of the C standard's sscanf, with glibc's choices where the standard leaves
// them open, so that both lanes read an answer alike:
// - White space is the six ASCII space characters; digits and letters are ASCII only. A character
//   outside ASCII is never white space, a digit or a member of a set, except of a negated one.
// - Out-of-range numbers: the text is converted as glibc's strtol/strtoul do on x86-64 (64 bits,
//   saturating) and then truncated to the width of the target ("4294967296" reads as 0 with %u,
//   "99999999999999999999" as -1 with %d).
// - A float cannot back up more than one character, as in glibc: "1e" and "1e+" convert 1 and
//   consume the exponent letters. The one exception is nan(chars): a complete parenthesised
//   n-char sequence is consumed as the standard asks (glibc stops after "nan"); an unclosed one is
//   left unread. The NaN payload is not kept.
// - The result counts the assigned conversions; it is -1 (EOF) when the text ends (input failure)
//   before the first conversion, and the count so far on a matching failure.
// The text ends at end or at the first NUL character, whichever comes first; nothing at or
// beyond end is read.
//
// Speed: answers of a million records are decoded with a few scans per record. The decoders read
// the usual record with UsualFields (below) in one pass and come here only for any other form;
// here
// - ScanPattern parses its pattern once, at compile time when declared static constexpr, into a
//   table of steps; an unsupported directive or an over-long pattern then fails to compile. A
//   conversion's step also matches the literal character or white space behind it, and each step
//   jumps to the next itself, so that the branch predictor learns the pattern step by step;
// - characters are classified by one table lookup (white space, decimal or hexadecimal digit with
//   its value), not by locale-aware calls;
// - integers accumulate in 64 bits without a check per digit: overflow is decided once from the
//   count of significant digits, and the usual field (digits only) takes a one-pass loop;
// - floats are rounded exactly without strtof: up to 7 significant digits and a decimal exponent
//   of at most 10 by one float division or multiplication of exact operands (correctly rounded
//   also through x87's wider registers, see ConvertFloat), read in the same pass when there is
//   no exponent; up to 19 digits in integer arithmetic; any other float goes, normalised and as
//   ASCII in a stack buffer, to std::from_chars, which rounds exactly and, unlike strtof,
//   ignores the caller's locale.
#pragma once

#include "platform/ZelPlatform.h"

#include <array>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {

// Applies pattern to the text [text, end) (which also ends at a NUL character) with sscanf
// semantics. Returns the number of conversions assigned, or -1 (EOF) when the input ends before
// the first conversion. An unsupported directive is a matching failure. Parses the pattern on
// every call: decoders use ScanPattern. Char is OLECHAR or char.
template <class Char>
int Scan(const Char* text, const Char* end, const char* pattern, ...) noexcept;

namespace scanchars {

// A character's code: a byte is read as unsigned, whatever the signedness of char.
template <class Char>
constexpr unsigned CodeOf(Char c) noexcept {
    if constexpr (sizeof(Char) == 1)
        return static_cast<unsigned char>(c);
    else
        return static_cast<unsigned>(c);
}

// One lookup classifies a character: the low nibble is its digit value.
inline constexpr uint8_t kDecimal = 0x10;
inline constexpr uint8_t kHexDigit = 0x20;
inline constexpr uint8_t kSpace = 0x40;
inline constexpr uint8_t kWordChar = 0x80;  // letters, digits and "_": the n-chars of nan(n-chars)

inline constexpr std::array<uint8_t, 128> kClasses = [] {
    std::array<uint8_t, 128> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = kDecimal | kHexDigit | kWordChar | (c - '0');
    for (int c = 'a'; c <= 'z'; ++c) table[c] = kWordChar;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = kWordChar;
    for (int c = 0; c < 6; ++c) {
        table['a' + c] |= kHexDigit | (10 + c);
        table['A' + c] |= kHexDigit | (10 + c);
    }
    table['_'] = kWordChar;
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[static_cast<uint8_t>(c)] = kSpace;
    return table;
}();

// Beyond ASCII reads the entry of DEL, which is 0: a conditional move rather than a branch.
template <class Char>
inline uint8_t ClassOf(Char ch) noexcept {
    const unsigned c = CodeOf(ch);
    return kClasses[c < 127 ? c : 127];
}

inline constexpr float kFloatPowersOf10[11] = {
    1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};  // exact: 5^10 < 2^24

// Digits, then optionally a point and more digits, from p: returns where they end, their value
// (wrapping beyond 9 digits), their count and how many of them follow the point.
template <class Char>
inline const Char* ReadPlainDecimal(const Char* p, const Char* end, uint32_t& value, int& digits,
                                    int& fraction) noexcept {
    value = 0;
    digits = fraction = 0;
    for (uint8_t c; p != end && ((c = ClassOf(*p)) & kDecimal); ++p, ++digits) {
        value = value * 10 + (c & 15);
    }
    if (p != end && *p == '.') {
        for (uint8_t c; ++p != end && ((c = ClassOf(*p)) & kDecimal); ++digits, ++fraction) {
            value = value * 10 + (c & 15);
        }
    }
    return p;
}

// The first c in [p, end) (also the first NUL when nulToo), or end. Sixteen bytes a compare
// where SSE2 is there: always on x86-64; the i686 build does not assume it and loops.
template <bool nulToo, class Char>
inline const Char* FindSeparator(const Char* p, const Char* end, char c) noexcept {
#if defined(__SSE2__)
    static_assert(sizeof(Char) == 1 || sizeof(Char) == 2);
    constexpr int kPerCompare = 16 / sizeof(Char);
    const __m128i wanted = sizeof(Char) == 1 ? _mm_set1_epi8(c) : _mm_set1_epi16(c);
    for (; end - p >= kPerCompare; p += kPerCompare) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit, nul;
        if constexpr (sizeof(Char) == 1) {
            hit = _mm_cmpeq_epi8(chars, wanted);
            nul = _mm_cmpeq_epi8(chars, _mm_setzero_si128());
        } else {
            hit = _mm_cmpeq_epi16(chars, wanted);
            nul = _mm_cmpeq_epi16(chars, _mm_setzero_si128());
        }
        if constexpr (nulToo) hit = _mm_or_si128(hit, nul);
        if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) {
            return p + std::countr_zero(mask) / sizeof(Char);
        }
    }
#endif
    while (p != end && CodeOf(*p) != static_cast<unsigned char>(c) && !(nulToo && *p == 0)) ++p;
    return p;
}

}  // namespace scanchars

// One directive of a parsed pattern.
struct ScanStep {
    enum class Kind : uint8_t {
        Space,     // a run of white space in the pattern
        Literal,   // literal characters (and "%%"), matched one by one
        Signed,    // %d
        Unsigned,  // %u
        Hex,       // %x
        Float,     // %f
        Chars,     // %c
        Set,       // %[...]
        Count,     // %n
        Invalid,   // anything else: a matching failure
        End,       // the end of the pattern
    };
    Kind kind = Kind::Invalid;
    bool assign = true;         // false after "*"
    bool skipSpace = false;     // literal "%%" skips leading white space, literal characters do not
    uint8_t size = 4;           // bytes of an integer target: 2 or 4
    bool outsideAscii = false;  // whether characters above 127 belong to a set
    // What a conversion's step also matches behind the conversion, saving a step: the next
    // literal character of the pattern, or a run of white space.
    char follow = 0;
    bool followSpace = false;
    int width = -1;                 // -1: none
    const char* literal = nullptr;  // Literal: the characters, in the pattern itself
    int literalLength = 0;
    uint64_t members[2] = {0, 0};  // Set: ASCII members, bit c % 64 of word c / 64

    // Parses the directive at pattern (not at its end) and returns the step; pattern then points
    // behind it.
    static constexpr ScanStep Parse(const char*& pattern) noexcept;
};

// A pattern parsed once, for the decoders' hot loops. It points into its pattern, which must
// outlive it (a string literal does):
//     static constexpr ScanPattern kValues{"%lx;%lx;%lu;%hu\t%n"};
//     int converted = kValues(p, end, &seconds, &millis, &value, &quality, &consumed);
class ScanPattern {
  public:
    static constexpr int kMaxSteps = 32;

    // Throws std::invalid_argument for an unsupported directive or a pattern of more than
    // kMaxSteps steps (a conversion and the literal character behind it make one step): in a
    // constant expression this is a compile error.
    constexpr explicit ScanPattern(const char* pattern);

    // Char is OLECHAR or char.
    template <class Char>
    int operator()(const Char* text, const Char* end, ...) const noexcept;

  private:
    ScanStep steps_[kMaxSteps + 1];  // ends with an End step
};

// ---- implementation of the constant-expression parts ----

constexpr ScanStep ScanStep::Parse(const char*& pattern) noexcept {
    constexpr auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    ScanStep step;
    const char* p = pattern;
    if (isSpace(*p)) {
        while (isSpace(*p)) ++p;
        step.kind = Kind::Space;
    } else if (*p != '%' || p[1] == '%') {
        // A run of literal characters; "%%" is a literal of its own because it skips white space.
        step.kind = Kind::Literal;
        step.literal = p;
        if (*p == '%') {
            step.literal = p + 1;
            step.literalLength = 1;
            step.skipSpace = true;
            p += 2;
        } else {
            while (*p != '\0' && *p != '%' && !isSpace(*p)) ++p;
            step.literalLength = static_cast<int>(p - step.literal);
        }
    } else {
        ++p;
        if (*p == '*') {
            step.assign = false;
            ++p;
        }
        if (*p >= '0' && *p <= '9') {
            int width = 0;
            while (*p >= '0' && *p <= '9') {
                if (width < 100000000) width = width * 10 + (*p - '0');
                ++p;
            }
            step.width = width == 0 ? -1 : width;  // glibc reads %0d as %d
        }
        char length = 0;
        if (*p == 'h' || *p == 'l') length = *p++;
        const char conversion = *p;
        if (conversion != '\0') ++p;
        const bool integer = conversion == 'd' || conversion == 'u' || conversion == 'x';
        if (integer) {
            step.kind = conversion == 'd'   ? Kind::Signed
                        : conversion == 'u' ? Kind::Unsigned
                                            : Kind::Hex;
            step.size = length == 'h' ? 2 : 4;
        } else if (length != 0) {
            step.kind = Kind::Invalid;
        } else if (conversion == 'f') {
            step.kind = Kind::Float;
        } else if (conversion == 'c') {
            step.kind = Kind::Chars;
            if (step.width < 0) step.width = 1;
        } else if (conversion == 'n') {
            step.kind = step.width < 0 ? Kind::Count : Kind::Invalid;
        } else if (conversion == '[') {
            bool negated = false;
            if (*p == '^') {
                negated = true;
                ++p;
            }
            uint64_t members[2] = {0, 0};
            auto add = [&members](unsigned char c) {
                if (c < 128) members[c / 64] |= uint64_t{1} << (c % 64);
            };
            // "]" or "-" first is a member; so is "-" last or between reversed bounds.
            if (*p == ']' || *p == '-') add(static_cast<unsigned char>(*p++));
            while (*p != '\0' && *p != ']') {
                if (*p == '-' && p[1] != '\0' && p[1] != ']' &&
                    static_cast<unsigned char>(p[-1]) <= static_cast<unsigned char>(p[1])) {
                    for (unsigned c = static_cast<unsigned char>(p[-1]);
                         c < static_cast<unsigned char>(p[1]); ++c) {
                        add(static_cast<unsigned char>(c));
                    }
                } else {
                    add(static_cast<unsigned char>(*p));
                }
                ++p;
            }
            if (*p == ']') {
                ++p;
                step.kind = Kind::Set;
                step.outsideAscii = negated;
                // NUL ends the text, so it is never a member: character loops stop at it.
                step.members[0] = (negated ? ~members[0] : members[0]) & ~uint64_t{1};
                step.members[1] = negated ? ~members[1] : members[1];
            } else {
                step.kind = Kind::Invalid;
            }
        } else {
            step.kind = Kind::Invalid;
        }
    }
    if (step.kind != Kind::Space && step.kind != Kind::Literal && step.kind != Kind::Count &&
        step.kind != Kind::Invalid) {
        if (isSpace(*p)) {
            while (isSpace(*p)) ++p;
            step.followSpace = true;
        } else if (*p != '\0' && *p != '%') {
            step.follow = *p++;
        }
    }
    pattern = p;
    return step;
}

constexpr ScanPattern::ScanPattern(const char* pattern) {
    int n = 0;
    while (*pattern != '\0') {
        if (n == kMaxSteps) throw std::invalid_argument("scan pattern has too many directives");
        steps_[n] = ScanStep::Parse(pattern);
        if (steps_[n].kind == ScanStep::Kind::Invalid) {
            throw std::invalid_argument("unsupported scan directive");
        }
        ++n;
    }
    steps_[n].kind = ScanStep::Kind::End;
}

// A one-pass reader for a record in the form the controller writes it, for the decoders' hot
// loops. Each field is taken only in a form on which the ScanPattern conversion named beside it
// gives the same value and stops at the same place, and only when the pattern's separator
// follows: digits alone (no white space, sign, 0x or width, few enough not to overflow), a float
// of at most 7 digits with an optional point, text up to its separator. On any other form the
// reader fails, further reads do nothing, and the caller reads the record again with its
// ScanPattern, which decides every other form as sscanf does.
template <class CharT>
class UsualFields {
  public:
    UsualFields(const CharT* p, const CharT* end) noexcept : p_(p), end_(end) {}

    bool Failed() const noexcept { return p_ == nullptr; }
    // Where the next field starts; null after a failure.
    const CharT* Position() const noexcept { return p_; }
    bool At(char c) const noexcept { return p_ && p_ != end_ && *p_ == static_cast<CharT>(c); }

    // %d, %u, %hu or %lu and the separator; value is truncated as the conversion stores it.
    template <class T>
    UsualFields& Decimal(T& value, char separator) noexcept {
        uint64_t v;
        if (ReadDigits<false>(v)) Expect(separator);
        if (p_) value = static_cast<T>(v);
        return *this;
    }
    // %d, %u, %hu or %lu and white space in the pattern: digits, then any run of white space.
    template <class T>
    UsualFields& DecimalThenSpace(T& value) noexcept {
        uint64_t v;
        if (!ReadDigits<false>(v)) return *this;
        while (p_ != end_ && (scanchars::ClassOf(*p_) & scanchars::kSpace)) ++p_;
        value = static_cast<T>(v);
        return *this;
    }
    // %x, %hx or %lx and the separator.
    template <class T>
    UsualFields& Hex(T& value, char separator) noexcept {
        uint64_t v;
        if (ReadDigits<true>(v)) Expect(separator);
        if (p_) value = static_cast<T>(v);
        return *this;
    }
    // %f and the separator.
    [[gnu::always_inline]] UsualFields& Float(float& value, char separator) noexcept {
        if (!p_ || p_ == end_ || !(scanchars::ClassOf(*p_) & scanchars::kDecimal)) return Fail();
        uint32_t head;
        int digits, fraction;
        p_ = scanchars::ReadPlainDecimal(p_, end_, head, digits, fraction);
        if (digits > 7) return Fail();
        Expect(separator);
        if (p_) value = static_cast<float>(head) / scanchars::kFloatPowersOf10[fraction];
        return *this;
    }
    // %c and the separator.
    UsualFields& Char(OLECHAR& c, char separator) noexcept {
        if (!p_ || p_ == end_ || *p_ == 0) return Fail();
        c = static_cast<OLECHAR>(scanchars::CodeOf(*p_++));
        return Expect(separator);
    }
    // %<most>[^<separator>] and the separator: 1 to most characters, none of them NUL.
    UsualFields& Text(const CharT*& first, UINT& length, char separator, int most) noexcept {
        if (!p_) return *this;
        const CharT* const limit = end_ - p_ > most ? p_ + most : end_;
        const CharT* q = scanchars::FindSeparator<true>(p_, limit, separator);
        if (q == p_) return Fail();
        first = p_;
        length = static_cast<UINT>(q - p_);
        p_ = q;
        return Expect(separator);
    }
    // A literal character.
    UsualFields& Expect(char c) noexcept {
        if (!At(c)) return Fail();
        ++p_;
        return *this;
    }

  private:
    UsualFields& Fail() noexcept {
        p_ = nullptr;
        return *this;
    }
    // 1 to 18 decimal or 1 to 16 hexadecimal digits: no overflow, no saturation.
    template <bool hex>
    bool ReadDigits(uint64_t& value) noexcept {
        if (!p_) return false;
        constexpr uint8_t digitClass = hex ? scanchars::kHexDigit : scanchars::kDecimal;
        const CharT* q = p_;
        value = 0;
        for (uint8_t c; q != end_ && ((c = scanchars::ClassOf(*q)) & digitClass); ++q) {
            value = hex ? value << 4 | (c & 15) : value * 10 + (c & 15);
        }
        const auto digits = q - p_;
        if (digits == 0 || digits > (hex ? 16 : 18)) {
            Fail();
            return false;
        }
        p_ = q;
        return true;
    }

    const CharT* p_;
    const CharT* end_;
};

}  // namespace zel
