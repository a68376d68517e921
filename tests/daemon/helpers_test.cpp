/*
 * Unit tests for the daemon's small helpers: UTC time formatting, public-key parsing, debug
 * quoting, the JSON clipboard message codec, and three filters that decide whether an incoming
 * clip is taken (newest time, recent ids, rolling rate limit). Each test builds its own object and
 * needs no network.
 */
#include "base/crypto.hpp"
#include "daemon/daemon.hpp"
#include "daemon/logic.hpp"
#include "mesh/clip_msg.hpp"

#include <gtest/gtest.h>

using namespace karvo;

// Takes milliseconds since the epoch, drops whole days and shows hours and minutes; in the last
// case, 3 days + 23 h 59 min 59.999 s loses the days and the seconds and gives 23:59.
TEST(Clock, HoursAndMinutesOfTheUtcDay)
{
    EXPECT_EQ(daemon::clock(0), "00:00 UTC");
    EXPECT_EQ(daemon::clock(5 * 60000), "00:05 UTC");
    EXPECT_EQ(daemon::clock(1700000000000), "22:13 UTC");
    EXPECT_EQ(daemon::clock(86400000ull * 3 + 23 * 3600000 + 59 * 60000 + 59999), "23:59 UTC");
}

// Upper-case hex parses to the same key; a 63- or 66-digit string, non-hex digits and the empty
// string are refused, and so are 64 'f's, which are hex but not a valid point.
TEST(ParseKey, OnlySixtyFourHexDigitsOfAValidPoint)
{
    auto key = SecretKey::generate().public_key();
    EXPECT_EQ(daemon::parse_key(key.to_hex()), key);
    std::string upper = key.to_hex();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(daemon::parse_key(upper), key);
    for (std::string bad : {key.to_hex().substr(1), key.to_hex() + "00", "zz" + key.to_hex().substr(2), std::string(),
                            std::string(64, 'f')}) {
        EXPECT_EQ(daemon::parse_key(bad), std::nullopt) << bad;
    }
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls)
{
    EXPECT_EQ(daemon::debug_quoted("lap\"top\\\n\x01"), "\"lap\\\"top\\\\\\n\\u{1}\"");
}

TEST(ClipMsg, EncodesCompactInKeyOrder)
{
    mesh::ClipMsg m{"0123456789abcdef01234567", "laptop", 1700000000000, "abc", "user"};
    // Encoding writes the fields in the fixed order id, origin, created_at, text, source, with no
    // whitespace.
    EXPECT_EQ(mesh::encode(m),
              R"({"id":"0123456789abcdef01234567","origin":"laptop","created_at":1700000000000,"text":"abc","source":"user"})");
    EXPECT_EQ(*mesh::decode(mesh::encode(m)), m);
    // Decoding accepts any key order, surrounding whitespace and a trailing newline, and ignores
    // unknown keys such as "extra".
    EXPECT_EQ(*mesh::decode(R"( {"source":"user","extra":[1],"text":"abc","created_at":1700000000000,"origin":"laptop","id":"0123456789abcdef01234567"}
)"), m);
    // A quote, a backslash, a control byte and a two-byte UTF-8 character all survive the round
    // trip.
    m.text = std::string("q\"\\\x01\xc3\xa9");
    EXPECT_EQ(*mesh::decode(mesh::encode(m)), m);
}

TEST(ClipMsg, RejectsEverythingButOneValidObject)
{
    const char* good = R"({"id":"a","origin":"o","created_at":1,"text":"t","source":"s"})";
    ASSERT_TRUE(mesh::decode(good));
    // The refused inputs are a missing field, a time given as a string or as a negative or
    // fractional number, a duplicate key, data after the object, a non-object, empty input, and a
    // byte that is not valid UTF-8.
    for (std::string bad : {
             std::string(R"({"id":"a","origin":"o","created_at":1,"text":"t"})"),                  // no source
             std::string(R"({"id":"a","origin":"o","created_at":"1","text":"t","source":"s"})"),   // string time
             std::string(R"({"id":"a","origin":"o","created_at":-1,"text":"t","source":"s"})"),
             std::string(R"({"id":"a","origin":"o","created_at":1.5,"text":"t","source":"s"})"),
             std::string(R"({"id":"a","id":"b","origin":"o","created_at":1,"text":"t","source":"s"})"),
             std::string(good) + "{}", std::string(good) + "x", std::string("[]"), std::string(""),
             std::string(R"({"id":"a","origin":"o","created_at":1,"text":"\xff","source":"s"})"),
         }) {
        EXPECT_FALSE(mesh::decode(bad)) << bad;
    }
}

TEST(NewestClip, LastWriterWinsWithEqualTimesAccepted)
{
    daemon::NewestClip n;
    // accept(t) takes t when it is at least the newest time seen: 100 is taken twice, 99 is
    // refused, and the newest time stays 100.
    EXPECT_TRUE(n.accept(100));
    EXPECT_TRUE(n.accept(100));  // equal: accepted
    EXPECT_FALSE(n.accept(99));
    EXPECT_EQ(n.newest_at(), 100u);
    n.made(50);  // a local clip with a clock behind: sent, newest unchanged
    EXPECT_EQ(n.newest_at(), 100u);
    // made(150) raises the newest time, so a later 120 is refused.
    n.made(150);
    EXPECT_FALSE(n.accept(120));
}

TEST(RecentIds, RemembersTheLast256)
{
    daemon::RecentIds r;
    // After 257 ids, only the oldest one, id0, is forgotten, leaving id1 through id256 (256 ids).
    for (int i = 0; i < 257; ++i) r.remember("id" + std::to_string(i));
    EXPECT_FALSE(r.contains("id0"));
    EXPECT_TRUE(r.contains("id1"));
    EXPECT_TRUE(r.contains("id256"));
}

TEST(RateLimit, TenPerRollingMinuteWithTheSixtySecondEdge)
{
    using namespace std::chrono_literals;
    // allows() only checks and record() adds the entry, so both are called. The entries are at 0
    // through 9 s: at 30 s there are 10 entries, so it refuses; at 60 s the 0 s entry still
    // counts; at 60 s + 1 ms only 9 count, so it allows.
    daemon::RateLimit limit(10);
    daemon::RateLimit::Clock::time_point t0{};
    for (int i = 0; i < 10; ++i) {
        auto at = t0 + std::chrono::seconds(i);
        ASSERT_TRUE(limit.allows(at));
        limit.record(at);
    }
    EXPECT_FALSE(limit.allows(t0 + 30s));
    EXPECT_FALSE(limit.allows(t0 + 60s));  // the first entry is exactly 60 s old: it still counts
    EXPECT_TRUE(limit.allows(t0 + 60s + 1ms));
    limit.record(t0 + 60s + 1ms);
    // After recording 60 s + 1 ms, at 61 s the entries 1 through 9 s plus that one make 10; 1 ns
    // later the 1 s entry drops out.
    EXPECT_FALSE(limit.allows(t0 + 61s));  // the entry at 1 s is exactly 60 s old
    EXPECT_TRUE(limit.allows(t0 + 61s + 1ns));
}
