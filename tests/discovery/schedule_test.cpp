// When LAN discovery speaks, on the test's own clock.
#include "mesh/endpoint/discovery_schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace karvo::mesh::endpoint;
using namespace std::chrono_literals;
using Time = AnnounceSchedule::Time;
using Duration = AnnounceSchedule::Clock::duration;

namespace {

// Drives the schedule as the lookup does: a turn on every request and whenever it asks.
struct Sim {
    explicit Sim(AnnounceSchedule::Random random = [](Duration) { return Duration::zero(); })
        : schedule(timing(), std::move(random))
    {
    }
    static AnnounceSchedule::Timing timing()
    {
        AnnounceSchedule::Timing t;
        t.announce_interval = 60s;
        t.min_resend = 1s;
        return t;
    }
    void turn(bool burst = false, bool answer = false)
    {
        if (schedule.step(now, can_announce, burst, answer)) sent.push_back(now - start);
    }
    // Turns whenever the schedule asks, up to `until` after the start.
    void run_until(Duration until)
    {
        while (schedule.next() != Time::max() && schedule.next() <= start + until) {
            now = std::max(now, schedule.next());
            turn();
        }
        now = std::max(now, start + until);
    }

    const Time start = Time{} + 1000h;
    Time now = start;
    bool can_announce = true;
    AnnounceSchedule schedule;
    std::vector<Duration> sent;  // since the start
};

TEST(AnnounceSchedule, ABurstThenOneAnnouncementPerInterval)
{
    Sim s;
    s.turn(true);
    s.run_until(200s);
    std::vector<Duration> want = {0s, 1s, 61s, 121s, 181s};
    EXPECT_EQ(s.sent, want);
}

TEST(AnnounceSchedule, JitterShortensThePeriodWithinItsTenth)
{
    std::vector<Duration> draws = {6s, 0s, 2500ms, 600s /* clamped to the limit */};
    std::size_t next = 0;
    std::vector<Duration> limits;
    Sim s([&](Duration limit) {
        limits.push_back(limit);
        return draws[next++ % draws.size()];
    });
    s.turn(true);
    s.run_until(230s);
    std::vector<Duration> want = {0s, 1s, 1s + 54s, 55s + 60s, 115s + 57500ms, 172500ms + 54s};
    EXPECT_EQ(s.sent, want);
    for (auto l : limits) EXPECT_EQ(l, Duration(6s));
}

TEST(AnnounceSchedule, AnswersGoOutAtOnceButNeverTwoRecordsWithinTheWindow)
{
    struct Case {
        const char* what;
        std::vector<Duration> queries;  // when a query for our key arrives, after the burst is over
        std::vector<Duration> want;     // records sent from then on (the periodic one is due at 61 s)
    } cases[] = {
        {"one query", {10s}, {10s, 61s}},
        {"queries a little apart", {10s, 12s}, {10s, 12s, 61s}},
        {"a flood is answered once per window", {10s, 10100ms, 10200ms, 10900ms, 11s, 11500ms},
         {10s, 11s, 12s, 61s}},
        {"a query just before the periodic announcement", {60500ms}, {60500ms, 61500ms}},
    };
    for (const auto& c : cases) {
        Sim s;
        s.turn(true);
        s.run_until(2s);
        s.sent.clear();
        for (auto q : c.queries) {
            s.run_until(q);
            s.turn(false, true);
        }
        s.run_until(62s);
        EXPECT_EQ(s.sent, c.want) << c.what;
    }
}

TEST(AnnounceSchedule, NothingGoesOutWhileItCannotAnnounce)
{
    Sim s;
    s.can_announce = false;
    s.turn(true, true);
    s.run_until(300s);
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(s.schedule.next(), Time::max());
    EXPECT_FALSE(s.schedule.has_spoken());

    // Requests made while inactive are dropped, not kept for later; becoming active is a burst of its own.
    s.can_announce = true;
    s.turn();
    s.run_until(302s);
    EXPECT_TRUE(s.sent.empty());
    s.turn(true);
    s.run_until(305s);
    std::vector<Duration> want = {302s, 303s};
    EXPECT_EQ(s.sent, want);
    EXPECT_TRUE(s.schedule.has_spoken());
}

}  // namespace
