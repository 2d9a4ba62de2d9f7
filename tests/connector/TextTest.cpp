// The conversion between the wire's UTF-8 and the interfaces' UTF-16, against code points
// written out by hand: ASCII runs of every length around the word-at-a-time path, the three
// longer forms, surrogate pairs, and what becomes U+FFFD.
#include "ConnTestSupport.h"

namespace zel::conn {
namespace {

std::u16string Units(BSTR b) {
    return std::u16string(reinterpret_cast<const char16_t*>(b), SysStringLen(b));
}

TEST(Text, Utf8ToUtf16AndBack) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
        bool roundTrips;
    } cases[] = {
        {"", u"", true},
        {"abcdefg", u"abcdefg", true},
        {"abcdefgh", u"abcdefgh", true},
        {"abcdefghi\t;-noelts", u"abcdefghi\t;-noelts", true},
        {"12345678\xC3\xA9"
         "12345678",
         u"12345678\u00E9"
         u"12345678",
         true},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80x", u"\u20AC\U0001F600x", true},
        {"ab\xFF"
         "cdefghij",
         u"ab\uFFFD"
         u"cdefghij",
         false},
        {"\xC0\xAF", u"\uFFFD\uFFFD", false},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
        {"tail\xE2\x82", u"tail\uFFFD\uFFFD", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        Bstr b(Utf8ToBstr(c.utf8));
        ASSERT_TRUE(b);
        EXPECT_EQ(c.utf16, Units(b.get()));
        if (c.roundTrips) {
            EXPECT_EQ(c.utf8, BstrToUtf8(b.get()));
        }
    }
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
    EXPECT_EQ(
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD",
        BstrToUtf8(reinterpret_cast<const OLECHAR*>(lone), 4));
}

}  // namespace
}  // namespace zel::conn
