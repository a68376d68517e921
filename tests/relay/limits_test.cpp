// The relay's token bucket, per-destination fair queue and log limiter.
#include "relay/limits.hpp"

#include <gtest/gtest.h>

#include <map>

namespace karvo::relay {
namespace {

using namespace std::chrono_literals;

PublicKey key(std::uint8_t b)
{
    PublicKey k;
    k.bytes.fill(b);
    return k;
}

std::vector<std::uint8_t> packet(std::uint8_t tag, std::size_t n = 68)
{
    return std::vector<std::uint8_t>(n, tag);
}

TEST(RelayTokenBucket, AllowsTheBurstThenTheRate)
{
    auto t0 = TokenBucket::Clock::now();
    TokenBucket b(1000, 5000, t0);
    EXPECT_TRUE(b.take(5000, t0));
    EXPECT_FALSE(b.take(1, t0));
    EXPECT_FALSE(b.take(600, t0 + 500ms));  // 500 refilled
    EXPECT_TRUE(b.take(500, t0 + 500ms));
    EXPECT_TRUE(b.take(5000, t0 + 1h));     // refills to the burst, never beyond
    EXPECT_FALSE(b.take(1, t0 + 1h));
    EXPECT_FALSE(b.take(1, t0));            // a clock that steps back refills nothing
}

TEST(RelayFairQueue, ServesSendersInTurnEachInItsOwnOrder)
{
    FairQueue q(10'000, 100'000);
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(q.push(key(1), packet(10 + i)).queued);
    ASSERT_TRUE(q.push(key(2), packet(20)).queued);
    ASSERT_TRUE(q.push(key(3), packet(30)).queued);
    ASSERT_TRUE(q.push(key(3), packet(31)).queued);

    std::vector<std::pair<std::uint8_t, std::uint8_t>> order;  // (sender, tag)
    while (auto p = q.pop()) order.emplace_back(p->from.bytes[0], p->bytes[0]);
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> want = {{1, 10}, {2, 20}, {3, 30}, {1, 11}, {3, 31}, {1, 12}};
    EXPECT_EQ(order, want);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.senders(), 0u);
}

TEST(RelayFairQueue, AFloodFillsOnlyTheFloodersShare)
{
    // Each packet costs 100 (68 bytes + the 32-byte key): 5 per sender, 10 in all.
    FairQueue q(500, 1000);
    int queued = 0;
    for (int i = 0; i < 50; ++i) queued += q.push(key(9), packet(9)).queued;
    EXPECT_EQ(queued, 5) << "beyond its share a sender's packets are dropped, even with room left";

    // The others get in: into the free room first, then by pushing out the flooder's newest.
    std::size_t evicted = 0;
    for (std::uint8_t sender : {1, 2})
        for (std::uint8_t i = 0; i < 3; ++i) {
            auto r = q.push(key(sender), packet(i));
            EXPECT_TRUE(r.queued);
            evicted += r.evicted;
        }
    EXPECT_EQ(evicted, 1u);
    EXPECT_EQ(q.bytes(), 1000u);

    std::map<std::uint8_t, std::vector<std::uint8_t>> per_sender;
    while (auto p = q.pop()) per_sender[p->from.bytes[0]].push_back(p->bytes[0]);
    EXPECT_EQ(per_sender[1], (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(per_sender[2], (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(per_sender[9].size(), 4u);
}

TEST(RelayFairQueue, TheLongestSenderGivesWayWhenFull)
{
    FairQueue q(1000, 600);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.push(key(9), packet(9)).queued);
    ASSERT_TRUE(q.push(key(1), packet(1)).queued);
    ASSERT_TRUE(q.push(key(1), packet(1)).queued);
    // Full: 9 has 400, 1 has 200. A third packet of 1 pushes out 9's newest...
    auto r = q.push(key(1), packet(1));
    EXPECT_TRUE(r.queued);
    EXPECT_EQ(r.evicted, 1u);
    // ...but once 9 is no longer the longest, 9's own packets are the ones dropped.
    EXPECT_FALSE(q.push(key(9), packet(9)).queued);
    EXPECT_EQ(q.bytes(), 600u);
}

TEST(RelayFairQueue, HoldsA256KiBClipFromOneSenderWithTheDefaultShare)
{
    FairQueue q(512 * 1024, 4 * 1024 * 1024);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(q.push(key(1), packet(1, 1350)).queued) << i;
}

TEST(RelayLogLimiter, WritesTheBurstThenSumsUpTheRestPerInterval)
{
    auto t0 = LogLimiter::Clock::now();
    LogLimiter l(3, 10s, t0);
    int written = 0;
    for (int i = 0; i < 3000; ++i) written += l.admit(i % 100 == 0 ? "bad signature" : "no sign-in within 10 s", t0 + 1ms * i);
    EXPECT_EQ(written, 3);
    EXPECT_FALSE(l.roll(t0 + 9s)) << "the interval has not ended";
    auto s = l.roll(t0 + 10s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total, 3000u);
    EXPECT_EQ(s->held_back, 2997u);
    EXPECT_EQ(s->to_string(), "no sign-in within 10 s: 2970, bad signature: 30");
    // A new interval writes its own burst; one without anything held back has no summary.
    EXPECT_TRUE(l.admit("x", t0 + 11s));
    EXPECT_FALSE(l.roll(t0 + 21s));
}

TEST(RelayLogLimiter, KeepsAFewReasonsApartAndCountsTheRestAsOther)
{
    auto t0 = LogLimiter::Clock::now();
    LogLimiter l(0, 1s, t0);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(l.admit("reason " + std::to_string(i), t0));
    auto s = l.roll(t0 + 1s);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->reasons.size(), LogLimiter::max_reasons);
    EXPECT_EQ(s->reasons.front(), std::make_pair(std::string("other"), std::uint64_t{13}));
}

}  // namespace
}  // namespace karvo::relay
