// wsprintfW as the server's messages and requests use it; the same table runs against the real
// function on win32.
#include "platform/ZelPlatform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using OleString = std::basic_string<OLECHAR>;

// Runs wsprintfW and wvsprintfW over tables of cases and compares the text, the returned count and
// the memory behind the text. Each row carries a callable that takes only the output buffer, with
// format and arguments already bound, so one test body can serve calls with different argument
// lists. One table covers the directives, the other covers output near the length limit. Both
// write into a Buffer, whose fill pattern shows where writing stopped.
constexpr int kLimit = 1024;
// Both bytes are non-zero, so neither a NUL nor an ASCII character stored as an OLECHAR can pass
// for untouched memory.
constexpr OLECHAR kPoison = OLECHAR(0x2A2A);

// A buffer larger than the limit, poisoned so that writes past the limit show.
struct Buffer {
    // The 64 extra elements, indexes 1024 to 1087, give an overrun somewhere to land where the
    // test can see it.
    OLECHAR text[kLimit + 64];
    Buffer() {
        for (OLECHAR& c : text) c = kPoison;
    }
    // Takes the first index that must still hold the pattern. Callers pass the text length plus
    // one to step over the NUL.
    bool UntouchedFrom(int i) const {
        for (; i < int(std::size(text)); ++i)
            if (text[i] != kPoison) return false;
        return true;
    }
};

// One table row. The name becomes part of the generated test's name, so it must be unique in its
// table and made of letters, digits or underscores.
struct FormatCase {
    const char* name;
    std::function<int(LPWSTR)> format;
    const OLECHAR* expected;
};

class WsprintfTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WsprintfTest, FormatsAndReturnsTheLength) {
    const FormatCase& c = GetParam();
    Buffer b;
    const int n = c.format(b.text);
    const OleString expected(c.expected);
    EXPECT_EQ(expected, OleString(b.text));
    // The count leaves out the NUL: "42|-7" returns 5, the NUL sits at index 5, and the pattern
    // must be intact from index 6.
    EXPECT_EQ(int(expected.size()), n);
    EXPECT_TRUE(b.UntouchedFrom(n + 1));
}

// wsprintfW with its arguments bound, for a table row.
template <class... A>
std::function<int(LPWSTR)> Fmt(const OLECHAR* format, A... args) {
    // Captures by value, which for text arguments and the format copies only the pointer. The
    // characters must outlive the callable, so rows pass literals or strings that are named locals
    // of the test.
    return [=](LPWSTR out) { return wsprintfW(out, format, args...); };
}

// Turns a variable argument list into the va_list that wvsprintfW takes, so that this entry point
// can be tested with ordinary calls.
int Vformat(LPWSTR out, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    const int n = wvsprintfW(out, format, args);
    va_end(args);
    return n;
}

const OLECHAR* const kNullText = nullptr;

// Some rows rest on 32-bit two's complement: -559038737 has the bits 0xDEADBEEF, and -1 read as
// unsigned is 4294967295. The closing lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Directives, WsprintfTest,
    ::testing::Values(
        FormatCase{"Literal", Fmt(OLESTR("plain 100%% text")), OLESTR("plain 100% text")},
        FormatCase{"Signed", Fmt(OLESTR("%d|%i"), 42, -7), OLESTR("42|-7")},
        FormatCase{"MostNegative", Fmt(OLESTR("%d"), INT(0x80000000)), OLESTR("-2147483648")},
        // LONG is 32 bits: a 64-bit read of these would show the high half.
        FormatCase{"LongSigned", Fmt(OLESTR("%ld"), LONG(-1)), OLESTR("-1")},
        FormatCase{"LongUnsigned", Fmt(OLESTR("%lu"), ULONG(4294967295u)), OLESTR("4294967295")},
        FormatCase{"LongHex", Fmt(OLESTR("%lx %lX"), LONG(-559038737), ULONG(0xBEEF)),
                   OLESTR("deadbeef BEEF")},
        FormatCase{"UnsignedOfNegative", Fmt(OLESTR("%u"), -1), OLESTR("4294967295")},
        FormatCase{"NarrowText", Fmt(OLESTR("%hs|%hc|%.1hs"), "ab", int('c'), "de"),
                   OLESTR("ab|c|d")},
        FormatCase{"Width", Fmt(OLESTR("[%5d][%-5d]"), 42, 42), OLESTR("[   42][42   ]")},
        FormatCase{"ZeroPadAfterSign", Fmt(OLESTR("%05d"), -42), OLESTR("-0042")},
        FormatCase{"Precision", Fmt(OLESTR("%.3d"), 7), OLESTR("007")},
        FormatCase{"Alternate", Fmt(OLESTR("%#x %#X"), 255, 255), OLESTR("0xff 0XFF")},
        FormatCase{"Char", Fmt(OLESTR("%c%3c"), int(OLECHAR('Z')), int(OLECHAR('y'))),
                   OLESTR("Z  y")},
        FormatCase{"String", Fmt(OLESTR("<%s>"), OLESTR("abc")), OLESTR("<abc>")},
        FormatCase{"NullString", Fmt(OLESTR("<%s>"), kNullText), OLESTR("<(null)>")},
        FormatCase{"StringPrecisionAndWidth",
                   Fmt(OLESTR("[%.2s][%-4s][%4s]"), OLESTR("abcdef"), OLESTR("ab"), OLESTR("ab")),
                   OLESTR("[ab][ab  ][  ab]")},
        FormatCase{"VaList",
                   [](LPWSTR out) { return Vformat(out, OLESTR("%s=%lu"), OLESTR("n"), 9u); },
                   OLESTR("n=9")}),
    [](const auto& info) { return std::string(info.param.name); });

// The output keeps at most 1023 characters and its NUL; once it reaches 1023 characters, cut or
// not, the call returns 1024, so a caller that appends pieces "when they fit" sees a full buffer.
TEST(WsprintfLimitTest, OutputIsCutAt1024CharactersIncludingTheNul) {
    const OleString longText(2000, OLECHAR('a'));
    // These three lengths surround the limit: 1022 characters return their true length, 1023 still
    // fit with the NUL but already return 1024, and 1024 lose their last character.
    const OleString roomForOne(kLimit - 2, OLECHAR('r'));
    const OleString fills(kLimit - 1, OLECHAR('f'));
    const OleString oneOver(kLimit, OLECHAR('o'));
    const OleString literal(1500, OLECHAR('b'));
    // Leaves three places before the 1023-character cut, so formatting 123456 after it keeps only
    // 123.
    const OleString head(1020, OLECHAR('c'));
    const OleString headThenNumber = head + OLESTR("%d");
    struct Case {
        const char* name;
        std::function<int(LPWSTR)> format;
        OleString expected;
        int returned;
    };
    const Case cases[] = {
        {"RoomForOneMore", Fmt(OLESTR("%s"), roomForOne.c_str()), roomForOne, kLimit - 2},
        {"FillsTheBuffer", Fmt(OLESTR("%s"), fills.c_str()), fills, kLimit},
        {"OneOver", Fmt(OLESTR("%s"), oneOver.c_str()), oneOver.substr(0, kLimit - 1), kLimit},
        {"ArgumentString", Fmt(OLESTR("%s"), longText.c_str()), longText.substr(0, kLimit - 1),
         kLimit},
        {"LiteralText", Fmt(literal.c_str()), literal.substr(0, kLimit - 1), kLimit},
        {"NumberAtTheEdge", Fmt(headThenNumber.c_str(), 123456), head + OLESTR("123"), kLimit},
        {"VaList", [&](LPWSTR out) { return Vformat(out, OLESTR("%s"), longText.c_str()); },
         longText.substr(0, kLimit - 1), kLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b;
        EXPECT_EQ(c.returned, c.format(b.text));
        EXPECT_EQ(c.expected, OleString(b.text));
        // Counts from the expected text rather than the returned value: for 1023 characters the
        // pattern must begin at index 1024, which the return value plus one would skip.
        EXPECT_TRUE(b.UntouchedFrom(int(c.expected.size()) + 1));
    }
}

}  // namespace
