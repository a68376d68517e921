#include "base/utf16.hpp"

#include <gtest/gtest.h>

using namespace karvo;

TEST(Utf16, RoundTripsEveryPlane)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"plain ascii", u"plain ascii"},
        {"d\xc3\xa9j\xc3\xa0 vu", u"d\u00e9j\u00e0 vu"},                     // accents
        {"\xe4\xb8\xad\xe6\x96\x87", u"\u4e2d\u6587"},                      // CJK
        {"\xf0\x9f\x98\x80!", u"\xd83d\xde00!"},                            // emoji: a surrogate pair
        {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},                              // U+10FFFF
        {"\xef\xbf\xbd", u"\xfffd"},                                        // U+FFFD itself
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},               // NUL is kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16::from_utf8(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(utf16::to_utf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Utf16, LoneSurrogatesAndMalformedUtf8BecomeReplacementCharacters)
{
    struct Case {
        std::u16string utf16;
        std::string utf8;
    };
    const Case cases[] = {
        {u"a\xd800" "b", "a\xef\xbf\xbd" "b"},                  // high without low
        {u"a\xdc00" "b", "a\xef\xbf\xbd" "b"},                  // low without high
        {u"\xd83d", "\xef\xbf\xbd"},                            // high at the very end
        {u"\xde00\xd83d", "\xef\xbf\xbd\xef\xbf\xbd"},          // a pair in the wrong order
        {u"\xd83d\xd83d\xde00", "\xef\xbf\xbd\xf0\x9f\x98\x80"},  // a lone high before a good pair
    };
    for (const auto& c : cases) EXPECT_EQ(utf16::to_utf8(c.utf16), c.utf8);

    EXPECT_EQ(utf16::from_utf8("a\xff" "b"), u"a\xfffd" "b");
    EXPECT_EQ(utf16::from_utf8("\xed\xa0\x80"), u"\xfffd\xfffd\xfffd");  // an encoded surrogate
    EXPECT_EQ(utf16::from_utf8("\xf0\x9f\x98"), u"\xfffd\xfffd\xfffd");  // a cut-off sequence
}

TEST(Utf16, TruncateNeverSplitsAPair)
{
    const std::u16string s = u"ab\xd83d\xde00" "c";
    EXPECT_EQ(utf16::truncate(s, 10), s);
    EXPECT_EQ(utf16::truncate(s, 5), s);
    EXPECT_EQ(utf16::truncate(s, 4), u"ab\xd83d\xde00");
    EXPECT_EQ(utf16::truncate(s, 3), u"ab");  // would end between the two halves
    EXPECT_EQ(utf16::truncate(s, 2), u"ab");
    EXPECT_EQ(utf16::truncate(s, 0), u"");
}
