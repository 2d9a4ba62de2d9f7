#include "search/ZelScan.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

namespace zel {
namespace {

using Kind = ScanStep::Kind;

using scanchars::ClassOf;
using scanchars::CodeOf;
using scanchars::kDecimal;
using scanchars::kHexDigit;
using scanchars::kSpace;
using scanchars::kWordChar;

// Folds ASCII letters to lower case for comparison with a lower-case letter.
template <class Char>
inline unsigned Lower(Char c) noexcept {
    return CodeOf(c) | 0x20;
}

// Whether c is the pattern's (ASCII) character wanted.
template <class Char>
inline bool Is(Char c, char wanted) noexcept {
    return CodeOf(c) == static_cast<unsigned char>(wanted);
}

template <class Char>
struct State {
    const Char* text;  // start, for %n
    const Char* p;
    const Char* end;
    int assigned = 0;

    bool AtEnd() const noexcept { return p == end || *p == 0; }
    // Skips white space before a number; false when the text ends first. One test per
    // character: NUL is no white space, so it ends the loop as a field's first character would.
    bool SkipSpaceToField() noexcept {
        while (p != end) {
            const Char c = *p;
            if (!(ClassOf(c) & kSpace)) return c != 0;
            ++p;
        }
        return false;
    }
    void SkipSpace() noexcept {
        while (p != end && (ClassOf(*p) & kSpace)) ++p;
    }
    // The end of a field of width characters from p. NUL needs no bound of its own: it is no
    // digit, white space or set member, so character loops stop at it.
    const Char* Limit(int width) const noexcept {
        return width < 0 || end - p <= width ? end : p + width;
    }
};

// Stores through memcpy: the targets are int, LONG, ULONG, ... of the same size, not always the
// type written here.
template <typename T>
void Store(va_list& args, T value) noexcept {
    std::memcpy(va_arg(args, void*), &value, sizeof value);
}

void StoreInteger(const ScanStep& step, va_list& args, uint64_t value) noexcept {
    if (step.size == 2) {
        Store(args, static_cast<uint16_t>(value));
    } else {
        Store(args, static_cast<uint32_t>(value));
    }
}

// An integer field: [sign] [0x] digits, read as glibc's scanf collects it. Returns the value as
// strtol/strtoul (64 bits, saturating) would give it, ready to be truncated to the target.
template <bool hex, class Char>
[[gnu::always_inline]] inline bool ReadInteger(State<Char>& st, const ScanStep& step,
                                               uint64_t& result) noexcept {
    constexpr uint8_t digitClass = hex ? kHexDigit : kDecimal;
    const Char* p = st.p;
    // The answers' usual field, digits without width or sign (and without 0x), in one short
    // loop; leading zeros only make the count below more cautious.
    if (step.width < 0 && (ClassOf(*p) & digitClass) &&
        !(hex && *p == '0' && p + 1 != st.end && Lower(p[1]) == 'x')) {
        uint64_t value = 0;
        const Char* q = p;
        for (uint8_t c; q != st.end && ((c = ClassOf(*q)) & digitClass); ++q) {
            value = hex ? value << 4 | (c & 15) : value * 10 + (c & 15);
        }
        if (q - p < (hex ? 17 : 20)) {
            constexpr uint64_t kLongMax = (uint64_t{1} << 63) - 1;
            result = !hex && step.kind == Kind::Signed && value > kLongMax ? kLongMax : value;
            st.p = q;
            return true;
        }
    }
    const Char* const limit = st.Limit(step.width);
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    bool zero = false;
    if (p != limit && *p == '0') {
        zero = true;
        ++p;
        if (hex && p != limit && Lower(*p) == 'x') ++p;
    }
    while (p != limit && *p == '0') ++p;
    const Char* const significant = p;
    uint64_t value = 0;
    // Wraps freely: the digit count below decides overflow.
    for (uint8_t c; p != limit && ((c = ClassOf(*p)) & digitClass); ++p) {
        value = hex ? value << 4 | (c & 15) : value * 10 + (c & 15);
    }
    const auto digits = p - significant;
    if (digits == 0 && !zero) return false;
    st.p = p;
    bool overflow;
    if (hex) {
        overflow = digits > 16;
    } else if (digits != 20) {
        overflow = digits > 20;
    } else {
        // 20 digits: 10^19 fits 64 bits, 10^20 does not, so look at the first 19 once.
        uint64_t head = 0;
        for (int i = 0; i < 19; ++i) head = head * 10 + (ClassOf(significant[i]) & 15);
        const unsigned last = ClassOf(significant[19]) & 15;
        overflow = head > (UINT64_MAX - last) / 10;
    }
    if (step.kind == Kind::Signed) {
        // strtol on a 64-bit long saturates at LONG_MIN and LONG_MAX.
        constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
        if (negative) {
            result = overflow || value > kMinMagnitude ? kMinMagnitude : 0 - value;
        } else {
            result = overflow || value >= kMinMagnitude ? kMinMagnitude - 1 : value;
        }
    } else {
        // strtoul saturates at ULONG_MAX and negates in unsigned arithmetic otherwise.
        result = overflow ? UINT64_MAX : negative ? 0 - value : value;
    }
    return true;
}

constexpr auto kPowersOf10 = [] {
    std::array<uint64_t, 20> powers{};
    uint64_t power = 1;
    for (uint64_t& p : powers) {
        p = power;
        power *= 10;  // wraps once, behind the last entry
    }
    return powers;
}();

using scanchars::kFloatPowersOf10;

// The float nearest to (n + fraction) * 2^exponent, ties to even, where n != 0, 0 <= fraction < 1
// and inexact says whether fraction is nonzero. The callers keep the result a normal float.
float RoundToFloat(uint64_t n, int exponent, bool inexact) noexcept {
    const int length = 64 - std::countl_zero(n);
    uint64_t mantissa;
    if (length <= 24) {
        mantissa = n << (24 - length);
        exponent -= 24 - length;
    } else {
        const int drop = length - 24;
        mantissa = n >> drop;
        const uint64_t rest = n & ((uint64_t{1} << drop) - 1);
        const uint64_t half = uint64_t{1} << (drop - 1);
        exponent += drop;
        if (rest > half || (rest == half && (inexact || (mantissa & 1)))) {
            if (++mantissa == uint64_t{1} << 24) {
                mantissa >>= 1;
                ++exponent;
            }
        }
    }
    const uint32_t bits = static_cast<uint32_t>(exponent + 23 + 127) << 23 |
                          static_cast<uint32_t>(mantissa & 0x7FFFFF);
    return std::bit_cast<float>(bits);
}

// Converts a number collected by the float field: [sign] [0x] mantissa [exponent letter [sign]
// [digits]], where the exponent may be dangling ("1e+"), as strtof reads it.
template <class Char>
bool ConvertFloat(const Char* p, const Char* end, bool hex, float& result) noexcept {
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (hex) p += 2;
    const uint8_t digitClass = hex ? kHexDigit : kDecimal;
    // The significant digits, their count, and how many mantissa digits follow the point.
    constexpr int kKeptDigits = 200;  // more than the 113 a float's halfway point can need
    char digits[kKeptDigits + 1 + 1 + 24];
    int kept = 0;
    bool inexact = false;  // a nonzero digit beyond the kept ones
    int64_t significant = 0;
    int64_t fraction = 0;
    bool point = false;
    bool anyDigit = false;
    uint64_t head = 0;  // the first 19 significant decimal digits
    for (; p != end; ++p) {
        if (*p == '.') {
            point = true;
            continue;
        }
        const uint8_t c = ClassOf(*p);
        if (!(c & digitClass)) break;
        anyDigit = true;
        fraction += point;
        const unsigned digit = c & 15;
        if (significant == 0 && digit == 0) continue;
        if (significant < 19) head = head * 10 + digit;
        if (kept < kKeptDigits) {
            digits[kept++] = static_cast<char>(hex ? "0123456789abcdef"[digit] : '0' + digit);
        } else if (digit != 0) {
            inexact = true;
        }
        ++significant;
    }
    // strtof reads "0x" with no digits as the "0" before it; a decimal needs a digit.
    if (!anyDigit && !hex) return false;
    int64_t exponent = 0;
    if (p != end) {  // the exponent letter
        ++p;
        const bool negativeExponent = p != end && *p == '-';
        if (p != end && (*p == '-' || *p == '+')) ++p;
        for (; p != end; ++p) {
            // Beyond a billion the result is zero or infinite whatever follows.
            if (exponent < 1000000000) exponent = exponent * 10 + (ClassOf(*p) & 15);
        }
        if (negativeExponent) exponent = -exponent;
    }
    float value;
    const int64_t scale = exponent - fraction;
    if (significant == 0) {
        value = 0.0f;
    } else if (!hex && significant <= 7 && scale >= -10 && scale <= 10) {
        // The common short decimal: head and 10^|scale| are exact floats, so one IEEE division
        // or multiplication rounds exactly. On x87 the operation rounds to 64 (or 53) bits first;
        // a quotient or product of 24-bit numbers is never that close to a float's halfway point,
        // so the second rounding gives the same float.
        const float power = kFloatPowersOf10[scale < 0 ? -scale : scale];
        value = scale < 0 ? static_cast<float>(head) / power : static_cast<float>(head) * power;
    } else if (!hex && significant <= 19 && scale >= -9 && scale <= 19 - significant) {
        // Exact rounding of head * 10^scale in integers: head * 10^scale fits 64 bits, or
        // head / 10^-scale keeps at least 33 bits of quotient with the remainder as sticky bit.
        if (scale >= 0) {
            value = RoundToFloat(head * kPowersOf10[scale], 0, false);
        } else {
            const int normalise = std::countl_zero(head);
            const uint64_t n = head << normalise;
            const uint64_t divisor = kPowersOf10[-scale];
            value = RoundToFloat(n / divisor, -normalise, n % divisor != 0);
        }
    } else {
        if (inexact) digits[kept++] = '1';
        // value = digits * base^(exponent - fraction + significant - kept), in powers of two
        // for hexadecimal.
        const int64_t digitScale = hex ? 4 : 1;
        int64_t scaled = hex ? exponent + digitScale * (significant - kept - fraction)
                             : exponent + significant - kept - fraction;
        constexpr int64_t kBound = 2000000000;
        scaled = scaled > kBound ? kBound : scaled < -kBound ? -kBound : scaled;
        char* text = digits + kept;
        *text++ = hex ? 'p' : 'e';
        text = std::to_chars(text, digits + sizeof digits, scaled).ptr;
        const std::errc error =
            std::from_chars(digits, text, value,
                            hex ? std::chars_format::hex : std::chars_format::scientific)
                .ec;
        if (error == std::errc::result_out_of_range) {
            // Overflow or underflow: the magnitude of the leading digit tells which.
            value = scaled + digitScale * kept > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
        }
    }
    result = negative ? -value : value;
    return true;
}

// A float field, collected as glibc's scanf collects it (it backs up at most one character),
// plus a complete nan(n-chars). Returns where the field ends, or null on a matching failure.
template <class Char>
const Char* ReadFloat(const State<Char> st, const ScanStep& step, float& result) noexcept {
    const Char* const start = st.p;
    // The answers' usual value, up to 7 digits with an optional point and no exponent, is read
    // and converted in one pass; whatever else follows the digits takes the general path.
    if (step.width < 0 && (ClassOf(*start) & kDecimal)) {
        uint32_t head;
        int digits, fraction;
        const Char* q = scanchars::ReadPlainDecimal(start, st.end, head, digits, fraction);
        const unsigned next = q != st.end ? Lower(*q) : 0;
        if (digits <= 7 && next != 'e' && next != 'x' && next != '.') {
            result = static_cast<float>(head) / kFloatPowersOf10[fraction];
            return q;
        }
    }
    const Char* const limit = st.Limit(step.width);
    const Char* p = start;
    const bool sign = *p == '-' || *p == '+';
    if (sign && (++p == limit || *p == 0)) return nullptr;
    // Consumes the letters of word (lower case) or fails.
    auto expect = [&p, limit](const char* word) {
        for (; *word != '\0'; ++word, ++p) {
            if (p == limit || Lower(*p) != static_cast<unsigned char>(*word)) return false;
        }
        return true;
    };
    const unsigned first = Lower(*p);
    if (first == 'n' || first == 'i') {
        float special;
        if (first == 'n') {
            if (!expect("nan")) return nullptr;
            if (p != limit && *p == '(') {
                const Char* q = p + 1;
                while (q != limit && (ClassOf(*q) & kWordChar)) ++q;
                if (q != limit && *q == ')') p = q + 1;
            }
            special = std::numeric_limits<float>::quiet_NaN();
        } else {
            if (!expect("inf")) return nullptr;
            if (p != limit && Lower(*p) == 'i' && !expect("inity")) return nullptr;
            special = std::numeric_limits<float>::infinity();
        }
        result = *start == '-' ? -special : special;
        return p;
    }
    // Whether the width leaves room for a character after q. glibc asks this, not whether the
    // text goes on, before it reads the "x" of 0x and the character after it.
    auto roomAfter = [&](const Char* q) { return step.width < 0 || q + 1 - start < step.width; };
    bool hex = false;
    bool digit = false;
    if (*p == '0' && roomAfter(p)) {
        ++p;
        if (p != st.end && roomAfter(p) && Lower(*p) == 'x') {
            hex = true;
            ++p;
        } else {
            digit = true;
        }
    }
    const unsigned exponentLetter = hex ? 'p' : 'e';
    bool exponent = false;
    bool point = false;
    for (; p != limit; ++p) {
        const Char c = *p;
        const uint8_t cls = ClassOf(c);
        if (cls & kDecimal) {
            digit = true;
        } else if (hex && !exponent && (cls & kHexDigit)) {
            digit = true;
        } else if (exponent && Lower(p[-1]) == exponentLetter && (c == '-' || c == '+')) {
        } else if (digit && !exponent && Lower(c) == exponentLetter) {
            exponent = point = true;
        } else if (!point && c == '.') {
            point = true;
        } else {
            break;
        }
    }
    const auto length = p - start;
    if (length == sign || (hex && length == 2 + sign)) return nullptr;
    return ConvertFloat(start, p, hex, result) ? p : nullptr;
}

// Runs steps up to their End step, with complete then set, or to a failure. Returns the sscanf
// result so far. The steps are short, so their dispatch counts: each step ends with its own
// indirect jump to the next (GNU labels as values, which g++, clang and mingw-w64 share), which
// the branch predictor learns per step kind, rather than one shared switch.
template <class Char>
int Run(const ScanStep* step, State<Char>& state, va_list& args, bool& complete) noexcept {
    // A local copy: its address does not escape, so it stays in registers across the stores
    // through the arguments' pointers.
    State<Char> st = state;
    complete = false;
    // In the order of ScanStep::Kind.
    static void* const kTargets[] = {&&space, &&literal, &&decimal, &&decimal, &&hexadecimal,
                                     &&real,  &&chars,   &&set,     &&count,   &&matchingFailure,
                                     &&end};
    static_assert(std::size(kTargets) == static_cast<size_t>(Kind::End) + 1);
// The next step, after one that converted nothing.
#define ZEL_SCAN_NEXT() goto* kTargets[static_cast<int>((++step)->kind)]
// The next step, after a conversion: count it, then match what follows it in the pattern.
#define ZEL_SCAN_CONVERTED()                                    \
    do {                                                        \
        st.assigned += step->assign;                            \
        if (step->followSpace) {                                \
            st.SkipSpace();                                     \
        } else if (step->follow != 0) {                         \
            if (st.AtEnd()) goto inputFailure;                  \
            if (!Is(*st.p, step->follow)) goto matchingFailure; \
            ++st.p;                                             \
        }                                                       \
        ZEL_SCAN_NEXT();                                        \
    } while (false)

    goto* kTargets[static_cast<int>(step->kind)];
space:
    st.SkipSpace();
    ZEL_SCAN_NEXT();
literal:
    if (step->skipSpace) st.SkipSpace();
    for (int i = 0; i < step->literalLength; ++i, ++st.p) {
        if (st.AtEnd()) goto inputFailure;
        if (!Is(*st.p, step->literal[i])) goto matchingFailure;
    }
    ZEL_SCAN_NEXT();
count:
    if (step->assign) Store(args, static_cast<int>(st.p - st.text));
    ZEL_SCAN_NEXT();
chars : {
    if (st.AtEnd()) goto inputFailure;
    OLECHAR* out = step->assign ? va_arg(args, OLECHAR*) : nullptr;
    for (int n = step->width; n > 0 && !st.AtEnd(); --n, ++st.p) {
        if (out) *out++ = static_cast<OLECHAR>(CodeOf(*st.p));
    }
    ZEL_SCAN_CONVERTED();
}
set : {
    if (st.AtEnd()) goto inputFailure;
    const Char* const limit = st.Limit(step->width);
    const Char* p = st.p;
    // Copied while matched: a field that fails has no first character to copy.
    OLECHAR* out = step->assign ? va_arg(args, OLECHAR*) : nullptr;
    for (; p != limit; ++p) {
        const unsigned c = CodeOf(*p);
        const bool member = c < 128 ? (step->members[c / 64] >> (c % 64)) & 1 : step->outsideAscii;
        if (!member) break;
        if (out) *out++ = static_cast<OLECHAR>(c);
    }
    if (p == st.p) goto matchingFailure;
    if (out) *out = 0;
    st.p = p;
    ZEL_SCAN_CONVERTED();
}
decimal : {
    if (!st.SkipSpaceToField()) goto inputFailure;
    uint64_t value;
    if (!ReadInteger<false>(st, *step, value)) goto matchingFailure;
    if (step->assign) StoreInteger(*step, args, value);
    ZEL_SCAN_CONVERTED();
}
hexadecimal : {
    if (!st.SkipSpaceToField()) goto inputFailure;
    uint64_t value;
    if (!ReadInteger<true>(st, *step, value)) goto matchingFailure;
    if (step->assign) StoreInteger(*step, args, value);
    ZEL_SCAN_CONVERTED();
}
real : {
    if (!st.SkipSpaceToField()) goto inputFailure;
    float value;
    const Char* const next = ReadFloat(st, *step, value);
    if (next == nullptr) goto matchingFailure;
    st.p = next;
    if (step->assign) Store(args, value);
    ZEL_SCAN_CONVERTED();
}
#undef ZEL_SCAN_CONVERTED
#undef ZEL_SCAN_NEXT
end:
    complete = true;
    state = st;
    return st.assigned;
inputFailure:
    state = st;
    return st.assigned == 0 ? EOF : st.assigned;
matchingFailure:
    state = st;
    return st.assigned;
}

}  // namespace

template <class Char>
int Scan(const Char* text, const Char* end, const char* pattern, ...) noexcept {
    va_list args;
    va_start(args, pattern);
    State<Char> st{text, text, end};
    int result;
    bool complete;
    // The pattern is parsed a few steps at a time, so that its length has no limit.
    ScanStep chunk[17];
    do {
        int n = 0;
        while (n < 16 && *pattern != '\0') chunk[n++] = ScanStep::Parse(pattern);
        chunk[n].kind = Kind::End;
        result = Run(chunk, st, args, complete);
    } while (complete && *pattern != '\0');
    va_end(args);
    return result;
}

template <class Char>
int ScanPattern::operator()(const Char* text, const Char* end, ...) const noexcept {
    va_list args;
    va_start(args, end);
    State<Char> st{text, text, end};
    bool complete;
    const int result = Run(steps_, st, args, complete);
    va_end(args);
    return result;
}

template int Scan(const OLECHAR*, const OLECHAR*, const char*, ...) noexcept;
template int Scan(const char*, const char*, const char*, ...) noexcept;
template int ScanPattern::operator()(const OLECHAR*, const OLECHAR*, ...) const noexcept;
template int ScanPattern::operator()(const char*, const char*, ...) const noexcept;

}  // namespace zel
