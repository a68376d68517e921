/*
 * Tests hex coding, random hex ids, Ed-style sign/verify round trips with constant-time
 * comparison, and UTF-8 validation and counting.
 */
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace karvo;

TEST(Hex, RoundTripAndStrictDecode)
{
    std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(hex::encode(bytes), "007fabff");
    // Decoding accepts either case; encoding emits lower case.
    EXPECT_EQ(*hex::decode("007FABff"), bytes);
    // An odd length and non-hex digits both fail instead of decoding part of the input.
    EXPECT_FALSE(hex::decode("abc"));
    EXPECT_FALSE(hex::decode("zz"));
}

TEST(Random, IdsAreLowerHexOfTheAskedLengthAndDiffer)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = random_hex(12);
        // The argument counts bytes: 12 bytes give 24 hex digits.
        ASSERT_EQ(id.size(), 24u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(id);
    }
    // A repeat among 100 ids of 96 random bits would point to a broken generator.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Keys, SignAndVerifyWithTheDerivedPublicKey)
{
    auto key = SecretKey::generate();
    std::vector<std::uint8_t> msg = {1, 2, 3};
    auto sig = key.sign(msg);
    EXPECT_TRUE(verify(key.public_key(), msg, sig));
    msg[0] = 9;
    EXPECT_FALSE(verify(key.public_key(), msg, sig));
    // The same seed must rebuild a key with the same public key.
    EXPECT_EQ(SecretKey::from_seed(key.seed()).public_key(), key.public_key());
    EXPECT_TRUE(equal_constant_time("abc", "abc"));
    EXPECT_FALSE(equal_constant_time("abc", "abd"));
    // Different lengths compare unequal, not as a matching prefix.
    EXPECT_FALSE(equal_constant_time("abc", "ab"));
}

TEST(Utf8, ValidityAndCounting)
{
    EXPECT_TRUE(utf8::valid("h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"));
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) EXPECT_FALSE(utf8::valid(bad));
    // Counts characters, not bytes: these six bytes count as 3.
    EXPECT_EQ(utf8::count("h\xc3\xa9\xe2\x82\xac"), 3u);
}
