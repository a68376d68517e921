/*
 * Tests utf8::printable, which rewrites control bytes (C0 and encoded C1), malformed or cut-off
 * sequences and the backslash itself as escapes while valid text, a real U+FFFD included, passes
 * through, plus utf8::repair and utf8::append.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

using namespace karvo;
using namespace std::string_literals;

TEST(Utf8, PrintableEscapesWhatATerminalWouldObey)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, ünïcödé ✓", "plain text, ünïcödé ✓"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"nul\0in"s, "nul\\x00in"},
        {"bad \xff\xfe bytes", "bad \\xff\\xfe bytes"},
        {"a real \xEF\xBF\xBD stays", "a real \xEF\xBF\xBD stays"},
        {"C1 \xC2\x9B control", "C1 \\xc2\\x9b control"},
        {"back\\slash", "back\\\\slash"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8::printable(in), out) << in;
}

TEST(Utf8, RepairReplacesOnlyMalformedBytes)
{
    EXPECT_EQ(utf8::repair("fine ✓"), "fine ✓");
    EXPECT_EQ(utf8::repair("a\xffz"), "a\xEF\xBF\xBDz");
    std::string all;
    // One code point of each encoded length, one to four bytes.
    for (char32_t c : {U'a', U'é', U'✓', U'😀'}) utf8::append(all, c);
    EXPECT_EQ(all, "aé✓😀");
}
