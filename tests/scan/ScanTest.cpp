// The scan-pattern reader against the C library's sscanf on the same ASCII text, and on what
// only UTF-16 text can show.
#include "search/ZelScan.h"
#include "tests/scan/ScanOracle.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace zel {
namespace {

using namespace std::string_view_literals;
using scantest::ScanUsually;
using scantest::ScanWithCLibrary;
using scantest::ScanWithReader;
using scantest::Text;
using scantest::Widen;

// Bits, so a row can carry several: a row marked kGlibc | kWin32Crt is compared with neither C
// library. The enum is unscoped so that such a combination converts to the unsigned field of Case
// without a cast.
enum Flags : unsigned {
    // Spelled out in the rows that set length: the rows are initialised by position and length
    // comes after flags.
    kNone = 0,
    // The C library reads the row differently: glibc and the win32 C runtime stop nan(chars)
    // after "nan", and the win32 runtime converts out-of-range integers through its 32-bit long.
    kGlibc = 1,
    // An example is "2147483648" with %d. The table expects the low 32 bits of a 64-bit value,
    // -2147483648, while a conversion that saturates in a 32-bit long ends at 2147483647.
    kWin32Crt = 2,
    // The pattern has a directive the reader does not support: only Scan runs it.
    kUnsupported = 4,
};

#ifdef _WIN32
// The one bit that the table test masks each row's flags with; a row that carries it skips the
// sscanf comparison but still runs through the reader.
constexpr unsigned kThisCrt = kWin32Crt;
#else
// Every build that is not for Windows counts as glibc here, and the expected numbers assume its
// 64-bit long: "9223372036854775807" with %d keeps the low 32 bits, all ones, and so gives -1.
constexpr unsigned kThisCrt = kGlibc;
#endif

// One row of kCases, filled by position. A new field belongs at the end with a default value, or
// the existing rows would shift. The same expected text serves UTF-16 input, byte input, the
// parsed pattern and sscanf, so it must not depend on which of them ran.
struct Case {
    // Names the row in the failure trace, since all the rows run inside one test.
    const char* context;
    // A view carries its own length, so a row written with the sv suffix can hold a NUL and
    // characters behind it; from a plain literal the view would stop at the NUL. In the row "12\0"
    // "34"sv the literal is split because "\034" would be read as a single octal escape.
    std::string_view input;
    const char* pattern;
    // In the form Render produces. "-1: n=0 -" means that the scan returned -1, %n stored 0 and
    // the next conversion left its slot untouched. A %n shows up as an item but does not add to
    // the result.
    const char* expected;  // result, then each assigned conversion
    unsigned flags = kNone;
    // Cuts the text for the reader through its end pointer only, so the characters behind it
    // remain in the buffer. With "12345" and length 3 the row expects 123 and n=3; a read beyond
    // end would show up as 12345.
    size_t length = std::string_view::npos;  // where the text ends, if before the input's end
};

// Numbers too long to spell in a row.
const std::string kTieAfterManyDigits = "16777217" + std::string(250, '0') + "e-250";
// 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218. The final 1 is the 259th
// digit and lifts the value just above the tie, so the result must be 16777218. Code that drops
// far digits without noting that one was not zero would round to the even 16777216, the right
// answer only for the string above.
const std::string kAboveTieFarOut = "16777217" + std::string(250, '0') + "1e-251";
// The digits 15 end at the 302nd decimal place, so the value is 15 * 10^-302 * 10^301 = 1.5. The
// exponent must be combined with the count of leading zeros before the range is judged: 1e301
// alone would overflow a float.
const std::string kManyLeadingZeros = "0." + std::string(300, '0') + "15e301";
// Fills %99[^;] exactly: the set stops at its width, the next character is the ';' that the
// pattern wants, and 7 is read, for a result of 2.
const std::string kUnit99 = std::string(99, 'u') + ";7";
// One character more than the set takes. The scan then stands on the last 'u' where the pattern
// wants ';', so it stops with result 1 and the number stays unwritten.
const std::string kUnit100 = std::string(100, 'u') + ";7";

// Must stay below the strings above: the views in some rows point into them, and objects in one
// source file are initialised in the order of their definition. In the out-of-range rows the
// expected value is the low 32 bits of the 64-bit result. "-2147483649" with %d keeps 0x7FFFFFFF
// and gives 2147483647; "-99999999999999999999" first saturates at -2^63, whose low 32 bits are 0.
const Case kCases[] = {
    // Signed decimals: white space, signs, out-of-range values truncated from glibc's 64 bits.
    {"d plain", "42", "%d%n", "1: 42 n=2"},
    {"d leading space and sign", " \t\n-17", "%d%n", "1: -17 n=6"},
    {"d plus sign", "+5", "%d", "1: 5"},
    {"d sign alone", "-", "%d", "0: -"},
    {"d sign then space", "+ 5", "%d", "0: -"},
    {"d empty text", "", "%d", "-1: -"},
    {"d only white space", "   ", "%d", "-1: -"},
    {"d no digit", "x", "%d", "0: -"},
    {"d leading zeros", "007", "%d%n", "1: 7 n=3"},
    {"d stops at x", "0x10", "%d%n", "1: 0 n=1"},
    {"d largest", "2147483647", "%d", "1: 2147483647"},
    {"d one above wraps", "2147483648", "%d", "1: -2147483648", kWin32Crt},
    {"d one below wraps", "-2147483649", "%d", "1: 2147483647", kWin32Crt},
    {"d 2^32 truncates", "4294967296", "%d", "1: 0", kWin32Crt},
    {"d long max truncates", "9223372036854775807", "%d", "1: -1", kWin32Crt},
    {"d saturates at long max", "99999999999999999999", "%d", "1: -1", kWin32Crt},
    {"d 19 digits above long max", "9999999999999999999", "%d", "1: -1", kWin32Crt},
    {"d saturates at long min", "-99999999999999999999", "%d", "1: 0", kWin32Crt},
    {"d long min", "-9223372036854775808", "%d", "1: 0", kWin32Crt},
    {"d width", "12345", "%2d%d", "2: 12 345"},
    {"d width covers sign", "-12345", "%3d%n", "1: -12 n=3"},
    {"d width of sign only", "-5", "%1d", "0: -"},
    {"hd truncates", "-32769", "%hd", "1: 32767"},
    {"ld is 32 bits", "-2147483649", "%ld", "1: 2147483647", kWin32Crt},
    // Unsigned decimals: a sign wraps as strtoul does; overflow from the digit count.
    {"u minus one wraps", "-1", "%u", "1: 4294967295"},
    {"u largest", "4294967295", "%u", "1: 4294967295"},
    {"u 2^32 truncates", "4294967296", "%u", "1: 0", kWin32Crt},
    {"u minus 2^32", "-4294967296", "%u", "1: 0", kWin32Crt},
    {"u 20 digits fit", "10000000000000000000", "%u", "1: 2313682944", kWin32Crt},
    {"u 20 digits overflow", "18446744073709551616", "%u", "1: 4294967295"},
    {"u 2^64-1", "18446744073709551615", "%u", "1: 4294967295"},
    {"u negative overflow saturates", "-18446744073709551616", "%u", "1: 4294967295", kWin32Crt},
    {"u 21 digits", "100000000000000000000", "%u", "1: 4294967295"},
    {"u leading zeros do not count", "00000000000000000000000012", "%u%n", "1: 12 n=26"},
    {"lu is 32 bits", "4294967297", "%lu", "1: 1", kWin32Crt},
    {"hu largest", "65535", "%hu", "1: 65535"},
    {"hu truncates", "70000", "%hu", "1: 4464"},
    {"hu minus one", "-1", "%hu", "1: 65535"},
    // Hexadecimal: optional sign and 0x; an 0x without digits reads as the 0 before it.
    {"lx plain", "3E8", "%lx%n", "1: 0x3e8 n=3"},
    {"lx prefix", "0x1F4", "%lx%n", "1: 0x1f4 n=5"},
    {"lx upper prefix", "0X1f", "%lx", "1: 0x1f"},
    {"lx negative", "-0x1A", "%lx%n", "1: 0xffffffe6 n=5"},
    {"lx prefix alone", "0x", "%lx%n", "1: 0 n=2"},
    {"lx prefix then no digit", "0xg", "%lx%n", "1: 0 n=2"},
    {"lx no digit", "g", "%lx", "0: -"},
    {"lx zero before 0x", "00x1", "%lx%n", "1: 0 n=2"},
    {"lx truncates", "100000000", "%lx", "1: 0", kWin32Crt},
    {"lx 16 digits fit", "123456789abcdef0", "%lx", "1: 0x9abcdef0", kWin32Crt},
    {"lx 17 digits overflow", "10000000000000001", "%lx", "1: 0xffffffff"},
    {"lx width ends in prefix", "0x1", "%2lx%n", "1: 0 n=2"},
    {"lx width after prefix", "0x1f", "%3lx%n", "1: 0x1 n=3"},
    {"lx width before x", "0x5", "%1lx%n", "1: 0 n=1"},
    {"x is 32 bits", "fffffffff", "%x", "1: 0xffffffff"},
    {"hx truncates", "12345", "%hx", "1: 0x2345"},
    // Floats: forms, what glibc consumes, widths.
    {"f plain", "2.5", "%f%n", "1: 2.5 n=3"},
    {"f negative", "-1.25", "%f", "1: -1.25"},
    {"f point first", "+.5", "%f", "1: 0.5"},
    {"f exponent", ".5e3", "%f%n", "1: 500 n=4"},
    {"f upper exponent sign", "1E+5", "%f%n", "1: 100000 n=4"},
    {"f negative exponent", "1e-5", "%f", "1: 9.99999975e-06"},
    {"f dangling exponent consumed", "1e", "%f%n", "1: 1 n=2"},
    {"f dangling exponent sign", "1e+x", "%f%n", "1: 1 n=3"},
    {"f second sign ends", "1e+-3", "%f%n", "1: 1 n=3"},
    {"f second point ends", "1.5.3", "%f%n", "1: 1.5 n=3"},
    {"f point after exponent ends", "1e5.3", "%f%n", "1: 100000 n=3"},
    {"f point alone", ".", "%f", "0: -"},
    {"f signed point", "-.", "%f", "0: -"},
    {"f sign alone", "+", "%f", "0: -"},
    {"f exponent first", "e5", "%f", "0: -"},
    {"f empty", "", "%f", "-1: -"},
    {"f hex", "0x1.8p1", "%f%n", "1: 3 n=7"},
    {"f hex upper", "0X1P+3", "%f", "1: 8"},
    {"f hex e is a digit", "0x1e3", "%f%n", "1: 483 n=5"},
    {"f hex point first", "0x.8", "%f", "1: 0.5"},
    {"f hex dangling p", "0x1p", "%f%n", "1: 1 n=4"},
    {"f hex prefix and point", "0x.", "%f%n", "1: 0 n=3"},
    {"f hex prefix alone", "0x", "%f", "0: -"},
    {"f signed hex prefix", "-0x", "%f", "0: -"},
    {"f hex subnormal", "0x1p-149", "%f", "1: 1.40129846e-45"},
    {"f hex below subnormal", "0x1p-151", "%f", "1: 0"},
    {"f hex overflow", "0x1p128", "%f", "1: inf"},
    {"f hex many digits", "0x1000001000000000000000000001p-108", "%f", "1: 1.00000012"},
    {"f inf", "inf", "%f%n", "1: inf n=3"},
    {"f negative inf", "-INF", "%f", "1: -inf"},
    {"f infinity", "inFINITY", "%f%n", "1: inf n=8"},
    {"f infinity cut short", "infinit", "%f", "0: -"},
    {"f inf then other", "infx", "%f%n", "1: inf n=3"},
    {"f nan", "nan", "%f%n", "1: nan n=3"},
    {"f negative nan", "-NaN", "%f%n", "1: -nan n=4"},
    {"f nan cut short", "na", "%f", "0: -"},
    {"f nan chars", "nan(abc_9)x", "%f%n", "1: nan n=10", kGlibc | kWin32Crt},
    {"f nan empty chars", "nan()", "%f%n", "1: nan n=5", kGlibc | kWin32Crt},
    {"f nan unclosed", "nan(x", "%f%n", "1: nan n=3"},
    {"f nan chars stop at other", "nan(a-b)", "%f%n", "1: nan n=3"},
    {"f width", "1.2345", "%3f%n", "1: 1.20000005 n=3"},
    {"f width ends before x", "0x1", "%2f%n", "1: 0 n=1"},
    {"f width after hex digit", "0x1", "%3f%n", "1: 1 n=3"},
    {"f width cuts inf", "-inf", "%2f", "0: -"},
    {"f width cuts nan chars", "nan(x)", "%5f%n", "1: nan n=3"},
    // Rounding exactly as strtof: ties to even, the fast path's edges, long digit strings.
    {"f tie to even", "16777217", "%f", "1: 16777216"},
    {"f tie up to even", "16777219", "%f", "1: 16777220"},
    {"f tie in fraction", "8388608.5", "%f", "1: 8388608"},
    {"f tie up in fraction", "8388609.5", "%f", "1: 8388610"},
    {"f above tie in fraction", "8388608.50000001", "%f", "1: 8388609"},
    {"f one tenth", "0.1", "%f", "1: 0.100000001"},
    {"f seven digits by 10^10", "9999999e-10", "%f", "1: 0.000999999931"},
    {"f seven digits times 10^10", "1234567e10", "%f", "1: 1.23456698e+16"},
    {"f seven fraction digits", "0.1234567", "%f", "1: 0.123456702"},
    {"f nine fraction digits", "9.999999999", "%f", "1: 10"},
    {"f ten fraction digits", "0.0000000001", "%f", "1: 1.00000001e-10"},
    {"f 19 digits", "1234567890123456789", "%f", "1: 1.23456794e+18"},
    {"f 20 digits", "12345678901234567890", "%f", "1: 1.23456794e+19"},
    {"f largest", "3.4028235e38", "%f", "1: 3.40282347e+38"},
    {"f just below the midpoint to 2^128", "3.4028235677e38", "%f", "1: 3.40282347e+38"},
    {"f just above the midpoint to 2^128", "3.4028235678e38", "%f", "1: inf"},
    {"f overflows", "3.5e38", "%f", "1: inf"},
    {"f negative overflow", "-1e39", "%f", "1: -inf"},
    {"f huge exponent", "1e99999999999", "%f", "1: inf"},
    {"f smallest subnormal", "1.4e-45", "%f", "1: 1.40129846e-45"},
    {"f below half the smallest", "7e-46", "%f", "1: 0"},
    {"f above half the smallest", "7.1e-46", "%f", "1: 1.40129846e-45"},
    {"f tiny exponent", "-1e-99999999999", "%f", "1: -0"},
    {"f zero with huge exponent", "0e99999999999", "%f", "1: 0"},
    {"f tie after 250 zeros", kTieAfterManyDigits, "%f", "1: 16777216"},
    {"f above tie far out", kAboveTieFarOut, "%f", "1: 16777218"},
    {"f many leading zeros", kManyLeadingZeros, "%f", "1: 1.5"},
    // Characters and sets: no white space skipped, partial fields, the unit's 99 characters.
    {"c takes white space", " x", "%c%n", "1: ' ' n=1"},
    {"c after pattern space", " x", " %c", "1: 'x'"},
    {"c width partial", "ab", "%3c%n", "1: 'ab' n=2"},
    {"c empty", "", "%c", "-1: -"},
    {"set up to separator", "abc;def", "%99[^;]%n", "1: 'abc' n=3"},
    {"set empty field", ";x", "%99[^;]", "0: -"},
    {"set empty text", "", "%99[^;]", "-1: -"},
    {"set keeps blanks", " a b ;", "%99[^;]", "1: ' a b '"},
    {"set width", "abcdef", "%3[^;]%n", "1: 'abc' n=3"},
    {"set range", "abcd", "%[a-c]%n", "1: 'abc' n=3"},
    {"set bracket first", "]a]b", "%[]a]", "1: ']a]'"},
    {"set negated bracket", "ab]c", "%[^]]", "1: 'ab'"},
    {"set dash last", "a-b", "%[a-]", "1: 'a-'"},
    {"set reversed range", "-za", "%[z-a]%n", "1: '-za' n=3"},
    {"set dash between ranges", "c-e", "%[a-c-e]%n", "1: 'c' n=1"},
    {"set unit of 99", kUnit99, "%99[^;];%d",
     "2: "
     "'uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu"
     "uuuuuuu' 7"},
    {"set unit of 100", kUnit100, "%99[^;];%d",
     "1: "
     "'uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu"
     "uuuuuuu' -"},
    // Literals, white space, %n, %%, and input failure against matching failure.
    {"literal at end after conversion", "5", "%d;%d", "1: 5 -"},
    {"literal mismatch after conversion", "5x", "%d;%d", "1: 5 -"},
    {"literal on empty text", "", "abc", "-1:"},
    {"literal mismatch", "abd", "abc", "0:"},
    {"space then literal at end", "   ", "  a", "-1:"},
    {"pattern space matches none", "1;2", "%d ;%d", "2: 1 2"},
    {"count on empty text", "", "%n", "0: n=0"},
    {"count before input failure", "", "%n%d", "-1: n=0 -"},
    {"count after space", "  ", " %n", "0: n=2"},
    {"tab matches a run of white space", "5 \r\n\tx", "%d\t%n", "1: 5 n=5"},
    {"percent skips white space", "1 %2", "%d%%%d", "2: 1 2"},
    {"percent mismatch", "1 2", "%d%%%d", "1: 1 -"},
    {"suppressed is not counted", "1 2", "%*d%d", "1: 2"},
    {"suppressed then input failure", "1", "%*d%d", "-1: -"},
    {"suppressed set", "ab;7", "%*[^;];%d%n", "1: 7 n=4"},
    {"unknown directive", "1 2", "%d%q%d", "1: 1 - -", kUnsupported},
    {"percent at pattern end", "1", "%d%", "1: 1", kUnsupported},
    // Scan parses long patterns a part at a time: position and count go on across the parts.
    {"long pattern", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19",
     "%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%d%n", "1: 19 n=47"},
    {"long pattern ends early", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17",
     "%d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%*d%d", "1: 1 -"},
    // The text ends at end: nothing beyond is read.
    {"end cuts number", "12345", "%d%n", "1: 123 n=3", kNone, 3},
    {"end before number", "  12", "%d", "-1: -", kNone, 2},
    {"end cuts literal", "ab", "ab", "-1:", kNone, 1},
    {"end cuts set", "abc;", "%99[^;]%n", "1: 'ab' n=2", kNone, 2},
    {"end cuts float exponent", "1e+5", "%f%n", "1: 1 n=3", kNone, 3},
    {"end cuts nan chars", "nan(x)", "%f%n", "1: nan n=3", kNone, 5},
    {"end cuts hex prefix", "0x1", "%lx%n", "1: 0 n=2", kNone, 2},
    {"NUL ends the text",
     "12\0"
     "34"sv,
     "%d%n", "1: 12 n=2"},
    {"NUL fails a literal", "a\0b"sv, "a%n%c", "-1: n=1 -"},
    // The decoders' patterns.
    {"answer header", "-noelts,all,mark,cc 2,1,9,4\tdi1", "-noelts,all,mark,cc %d,%d,%lu,%lu",
     "4: 2 1 9 4"},
    {"answer header after a blank", " -noelts,all,mark,cc 2,1,9,4",
     "-noelts,all,mark,cc %d,%d,%lu,%lu", "0: - - - -"},
    {"answer header cut", "-noelts,all,mark,cc 2,1", "-noelts,all,mark,cc %d,%d,%lu,%lu",
     "2: 2 1 - -"},
    {"digital values", "3E8;1F4;1;1\tai1", "%lx;%lx;%lu;%hu\t%n", "4: 0x3e8 0x1f4 1 1 n=12"},
    {"analog values", "3E8;0;2.5;2\r\nx", "%lx;%lx;%f;%hu\t%n", "4: 0x3e8 0 2.5 2 n=13"},
    {"analog value in digital pattern", "3E8;0;2.5;2\t", "%lx;%lx;%lu;%hu\t%n", "3: 0x3e8 0 2 - -"},
    {"extended with unit", "u;2;10;1F4;1.5;10;1F4;1.25;bar;3\t",
     "%c;%hu;%lx;%lx;%f;%lx;%lx;%f;%99[^;];%lu\t%n",
     "10: 'u' 2 0x10 0x1f4 1.5 0x10 0x1f4 1.25 'bar' 3 n=33"},
    {"extended empty unit, ten fields", "b;1;10;0;1;10;0;0;;31\t",
     "%c;%hu;%lx;%lx;%lu;%lx;%lx;%lu;%99[^;];%lu\t%n", "8: 'b' 1 0x10 0 1 0x10 0 0 - - -"},
    {"extended empty unit, nine fields", "b;1;10;0;1;10;0;0;;31\t",
     "%c;%hu;%lx;%lx;%lu;%lx;%lx;%lu;;%lu\t%n", "9: 'b' 1 0x10 0 1 0x10 0 0 31 n=22"},
    {"unit record", "u1;T;b1;1;2;3;255\tx", "%99[^;];%99[^;];%99[^;];%99[^;];%d;%d;%u\t%n",
     "7: 'u1' 'T' 'b1' '1' 2 3 255 n=18"},
    {"bus record", "b1;T;-1;4;31\n", "%99[^;];%99[^;];%d;%d;%u\t%n", "5: 'b1' 'T' -1 4 31 n=13"},
};

// Trace text for a row. The input is cut to 60 characters because the generated ones run past 250.
// It is shown without regard to Case::length, so for a row whose text ends early the message also
// contains characters the scan must not see.
std::string Describe(const Case& c) {
    return std::string(c.context) + ": \"" + std::string(c.input.substr(0, 60)) + "\" with \"" +
           c.pattern + "\"";
}

// Scan, the parsed form and the C library on every row; the parsed form refuses what it cannot
// run.
TEST(ScanTest, MatchesTheTableAndTheCLibrary) {
    // Uses EXPECT checks throughout, so a failing row does not keep the later ones from running.
    for (const Case& c : kCases) {
        SCOPED_TRACE(Describe(c));
        // Held in a named variable because the pointers handed to the reader point into it until
        // the end of the row.
        const Text text = Widen(c.input);
        // The default length is npos, the largest size_t, so the minimum is then the text's own
        // size; a length beyond the input cannot move end out of the buffer either.
        const OLECHAR* end = text.data() + std::min(c.length, text.size());
        // Scan also runs the unsupported rows: it stores what comes before the unknown directive
        // and stops there, as in "1: 1 - -" for "%d%q%d".
        EXPECT_EQ(ScanWithReader(text.data(), end, c.pattern), c.expected);
        if (c.flags & kUnsupported) {
            // Scan finds the bad directive only on reaching it, but ScanPattern refuses the whole
            // pattern when it is constructed, before any text is read.
            EXPECT_THROW(ScanPattern{c.pattern}, std::invalid_argument);
        } else {
            // The last argument makes ScanWithReader build a ScanPattern first. Since the expected
            // text is the same, this also ties the parsed form to Scan.
            EXPECT_EQ(ScanWithReader(text.data(), end, c.pattern, true), c.expected) << "parsed";
        }
        // The same characters as bytes, as a search reads an ASCII answer.
        const char* bytesEnd = c.input.data() + std::min(c.length, c.input.size());
        // Only the type of the text changes. ScanWithReader still gives the conversions OLECHAR
        // storage, so %c and %[ must widen each byte and the rendering stays the same.
        EXPECT_EQ(ScanWithReader(c.input.data(), bytesEnd, c.pattern), c.expected) << "bytes";
        // Constructing a ScanPattern from an unsupported pattern throws, and an exception outside
        // EXPECT_THROW would end the whole test at that row.
        if (!(c.flags & kUnsupported)) {
            EXPECT_EQ(ScanWithReader(c.input.data(), bytesEnd, c.pattern, true), c.expected)
                << "bytes, parsed";
        }
        if (!(c.flags & kThisCrt)) {
            // sscanf takes no end pointer, so the cut is made by copying. A NUL inside the copy
            // ends the text for sscanf just as it does for the reader.
            const std::string ascii(c.input.substr(0, c.length));
            // The result is compared with the table rather than with the reader's output, so a
            // wrong expected value shows up here even when the reader agrees with it.
            EXPECT_EQ(ScanWithCLibrary(ascii, c.pattern), c.expected) << "the C library differs";
        }
    }
}

// The decoders' one-pass reader takes the usual record, in every decoder pattern, and gives what
// the pattern gives on it; just beyond the usual forms it declines, leaving the record to the
// pattern.
struct UsualCase {
    // Rows have no expected text: when the one-pass reader accepts a record, the parsed pattern
    // supplies the answer to compare with.
    const char* context;
    std::string_view input;
    const char* pattern;
    // False means that ScanUsually must return an empty optional, even where the pattern itself
    // could read the record.
    bool taken;
};

// ScanUsually turns the tab behind %hu into DecimalThenSpace, which accepts a run of white space
// or none. That is why "1;2;3;4" and "1;2;3;4x" are both taken.
constexpr char kPlainDigital[] = "%lx;%lx;%lu;%hu\t%n";
// Differs from the digital form only in its third field, so it carries the limits for floats: "7"
// and "7." are taken, "1e3" and ".5" are not.
constexpr char kPlainAnalog[] = "%lx;%lx;%f;%hu\t%n";
// The set before the last number needs at least one character, so a record with an empty unit is
// declined here and has to be read with the next pattern.
constexpr char kExUnit[] = "%c;%hu;%lx;%lx;%f;%lx;%lx;%f;%99[^;];%lu\t%n";
// Has ";;" where the unit would be. ScanUsually consumes the first ';' together with the %lu
// before it and passes the second to Expect. The leading %c takes any character, even ';', so
// ";;1;A;..." starts with a state of ';'.
constexpr char kExNoUnit[] = "%c;%hu;%lx;%lx;%lu;%lx;%lx;%lu;;%lu\t%n";
// Each of the four text fields must hold something: "u1;;b1;..." is declined. The %d fields are
// usual only without a sign.
constexpr char kUnit[] = "%99[^;];%99[^;];%99[^;];%99[^;];%d;%d;%u\t%n";
// Its "-1" state is readable by the pattern, as the last row of kCases shows, but the one-pass
// reader leaves the signed number to it.
constexpr char kBus[] = "%99[^;];%99[^;];%d;%d;%u\t%n";

// Several rows come in pairs on either side of a limit: 16 hex digits are taken and 17 are not, 18
// decimal digits and not 19, a float of 7 digits (1234.567) and not of 8 (1234.5678). Up to those
// integer limits the value fits in 64 bits and only needs truncating, so 70000 read by %hu gives
// 4464. When a limit in the reader moves, both rows of its pair need to move.
const UsualCase kUsualCases[] = {
    {"plain digital", "5F00002A;3E8;1;2\tnext", kPlainDigital, true},
    {"plain analog", "1;2;1234.567;1\t", kPlainAnalog, true},
    {"white space run and none", "1;2;3;4 \r\n\tx", kPlainDigital, true},
    {"record ends with the text", "1;2;3;4", kPlainDigital, true},
    {"no white space before the next", "1;2;3;4x", kPlainDigital, true},
    {"16 hex digits, truncated", "FFFFFFFFFFFFFFFF;0;1;1\t", kPlainDigital, true},
    {"18 digits, truncated", "1;2;999999999999999999;70000\t", kPlainDigital, true},
    {"integral float", "1;2;7;1\t", kPlainAnalog, true},
    {"float ends at its point", "1;2;7.;1\t", kPlainAnalog, true},
    {"17 hex digits", "10000000000000000;0;1;1\t", kPlainDigital, false},
    {"19 digits", "1;2;9999999999999999999;1\t", kPlainDigital, false},
    {"0x prefix", "0x1F;2;1;1\t", kPlainDigital, false},
    {"sign", "1;2;-1;1\t", kPlainDigital, false},
    {"space before a field", "1; 2;1;1\t", kPlainDigital, false},
    {"8-digit float", "1;2;1234.5678;1\t", kPlainAnalog, false},
    {"float exponent", "1;2;1e3;1\t", kPlainAnalog, false},
    {"float without a digit first", "1;2;.5;1\t", kPlainAnalog, false},
    {"text ends inside", "1;2;3;", kPlainDigital, false},
    {"NUL inside", "1;2\0;3;4"sv, kPlainDigital, false},
    {"extended with unit", "u;1;A;B;2.5;C;D;0.75;bar;31\t", kExUnit, true},
    {"state character is the separator", ";;1;A;B;2;C;D;0;;3\t", kExNoUnit, true},
    {"unit of 99",
     "b;1;0;0;1;0;0;1;kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk;1\t",
     kExUnit, true},
    {"unit of 100",
     "b;1;0;0;1;0;0;1;kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
     "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk;1\t",
     kExUnit, false},
    {"empty unit for the unit form", "b;1;0;0;1;0;0;1;;1\t", kExUnit, false},
    {"no state character", "", kExNoUnit, false},
    {"unit record", "u1;T;b1;1;2;3;255\tx", kUnit, true},
    {"empty text field", "u1;;b1;1;2;3;255\t", kUnit, false},
    {"bus record", "b1;T;4;0;31\n", kBus, true},
    {"bus with a signed state", "b1;T;-1;4;31\n", kBus, false},
};

// Agreement is checked on the rendered text, which covers the result, the values and the position
// from %n. ScanUsually leaves %n out of its count, as the reader does, so the two results can be
// compared directly.
TEST(ScanTest, OnePassReaderAgreesWithThePatternOrDeclines) {
    for (const UsualCase& c : kUsualCases) {
        SCOPED_TRACE(std::string(c.context) + " with \"" + c.pattern + "\"");
        const Text text = Widen(c.input);
        const OLECHAR* end = text.data() + text.size();
        // Empty if the one-pass reader failed in either of the two runs over differently filled
        // storage.
        const auto usual = ScanUsually(text.data(), end, c.pattern);
        // Checks both directions: a record accepted beyond the usual forms fails the test just as
        // a declined usual one does. ASSERT leaves the test at once, so the rows behind a failing
        // one are not run.
        ASSERT_EQ(usual.has_value(), c.taken);
        if (usual) {
            // The last argument selects the pre-parsed pattern, the form that a declined record
            // would fall back to.
            EXPECT_EQ(*usual, ScanWithReader(text.data(), end, c.pattern, true));
        }
        // Compares the optionals themselves, so a record declined as UTF-16 must be declined as
        // bytes as well; two empty optionals are equal.
        EXPECT_EQ(usual, ScanUsually(c.input.data(), c.input.data() + c.input.size(), c.pattern))
            << "bytes";
    }
}

// A pattern the reader cannot run does not compile as a constant: decoders learn of a typo in
// their pattern from the compiler.
template <const char* pattern>
concept Compiles = requires {
    typename std::integral_constant<int, (ScanPattern(pattern), 0)>;
};
// A named array with static storage, because a template argument of type const char* cannot point
// to a string literal. The same holds for the patterns below.
constexpr char kAnswerPattern[] = "%c;%hu;%lx;%lx;%f;%lx;%lx;%f;%99[^;];%lu\t%n";
// In scanf terms %lf writes a double of eight bytes, whereas the reader's %f stores a float of
// four.
constexpr char kDoubleConversion[] = "%lf";
constexpr char kUnclosedSet[] = "%99[^;";
// %n reads no characters, so there is nothing for a width to limit.
constexpr char kWidthOnCount[] = "%2n";
// The control for the three assertions below: if Compiles were false for every pattern, they would
// hold without proving anything.
static_assert(Compiles<kAnswerPattern>);
// The constructor's throw cannot be part of a constant expression, so the requirement inside
// Compiles is not met and the concept becomes false instead of stopping the build.
static_assert(!Compiles<kDoubleConversion>);
static_assert(!Compiles<kUnclosedSet>);
static_assert(!Compiles<kWidthOnCount>);

// Tests both sides of the limit: exactly kMaxSteps directives are accepted and one more is
// refused. The pattern is built from the constant, so the test follows when the limit changes.
TEST(ScanTest, ParsedPatternRefusesTooManyDirectives) {
    std::string pattern;
    for (int i = 0; i < ScanPattern::kMaxSteps; ++i) pattern += "%d";
    EXPECT_NO_THROW(ScanPattern{pattern.c_str()});
    // Appending may move the string's buffer, which is why c_str() is called again below.
    pattern += "%d";
    EXPECT_THROW(ScanPattern{pattern.c_str()}, std::invalid_argument);
}

// What ASCII text cannot show: characters beyond ASCII are never white space, digits or letters,
// and match a literal or set member only as themselves, not by their low byte.
struct WideCase {
    const char* context;
    // A view of OLECHAR units rather than of bytes, as these characters do not fit the char input
    // of Case.
    std::basic_string_view<OLECHAR> input;
    const char* pattern;
    const char* expected;
};

const WideCase kWideCases[] = {
    {"arabic digit is no digit", OLESTR("\u0661"), "%d", "0: -"},
    {"no-break space is no space", OLESTR("\u00A05"), "%d", "0: -"},
    {"ideographic space is no space", OLESTR("\u30005"), "%u", "0: -"},
    {"fullwidth digit ends a number", OLESTR("12\uFF13"), "%d%n", "1: 12 n=2"},
    {"low byte of a hex digit", OLESTR("\u0141"), "%lx", "0: -"},
    {"low byte of a separator", OLESTR("a\u013Bb;c"), "%99[^;];%n", "1: 'a\\u013bb' n=4"},
    {"literal by low byte", OLESTR("\u013B"), ";%n", "0: -"},
    {"low byte of x in prefix", OLESTR("0\u0178"), "%lx%n", "1: 0 n=1"},
    {"low byte of inf", OLESTR("\u0149nf"), "%f", "0: -"},
    {"low byte of the exponent", OLESTR("1\u0165") OLESTR("5"), "%f%n", "1: 1 n=1"},
    {"low byte of the point", OLESTR("1\u012E") OLESTR("5"), "%f%n", "1: 1 n=1"},
    {"negated set takes other scripts", OLESTR("\u00E9\u4E2D;"), "%99[^;]%n",
     "1: '\\u00e9\\u4e2d' n=2"},
    {"set leaves other scripts out", OLESTR("ab\u00E9"), "%[a-z]%n", "1: 'ab' n=2"},
    {"c copies any character", OLESTR("\uFFFF"), "%c", "1: '\\uffff'"},
};

// Neither sscanf nor the byte form takes part, as this text cannot be given to them one byte per
// character; the table alone decides.
TEST(ScanTest, ReadsUtf16AsItself) {
    for (const WideCase& c : kWideCases) {
        SCOPED_TRACE(c.context);
        const Text text(c.input.begin(), c.input.end());
        // Goes through Scan, since preParsed keeps its default of false.
        EXPECT_EQ(ScanWithReader(text.data(), text.data() + text.size(), c.pattern), c.expected);
    }
}

}  // namespace
}  // namespace zel
