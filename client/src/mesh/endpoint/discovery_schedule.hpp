// When LAN discovery speaks: announcement bursts, periodic announcements and answers to queries,
// all under one rate limit. Pure: the caller says what happened and what time it is, and sends a
// record when told to.
//
// A burst (becoming active, new ports, new addresses) is `burst_size` announcements
// `burst_spacing` apart; after it, one every `announce_interval`, less a random part of up to
// `jitter` of it so devices that started together drift apart. A query for our key is answered at
// once. Whatever is due, two records never go out less than `min_resend` apart: what falls due
// sooner waits for the end of that window, and one record serves everything due then.
#pragma once

#include <chrono>
#include <functional>

namespace karvo::mesh::endpoint {

class AnnounceSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    // Returns a duration in [0, limit], uniformly.
    using Random = std::function<Clock::duration(Clock::duration limit)>;

    struct Timing {
        std::chrono::milliseconds announce_interval{60000};
        std::chrono::milliseconds min_resend{1000};
        std::chrono::milliseconds burst_spacing{1000};
        int burst_size = 2;
        int jitter_divisor = 10;  // the periodic interval is shortened by up to 1/this of itself
    };

    explicit AnnounceSchedule(Timing timing, Random random = {});

    // One turn. `can_announce`: active and with ports to announce (when not, nothing is due and
    // requests are dropped). `burst`: start a burst; `answer`: a query for our key came in.
    // True when a record is to be sent now.
    bool step(Time now, bool can_announce, bool burst, bool answer);
    // When the next turn is due (Time::max(): only on a request).
    Time next() const { return std::min(next_announce_, answer_due_); }
    // Whether any record went out (a goodbye is only worth sending then).
    bool has_spoken() const { return last_sent_ != Time::min(); }

private:
    Clock::duration periodic();

    Timing timing_;
    Random random_;
    Time last_sent_ = Time::min();
    Time next_announce_ = Time::max(), answer_due_ = Time::max();
    int burst_left_ = 0;
};

}  // namespace karvo::mesh::endpoint
