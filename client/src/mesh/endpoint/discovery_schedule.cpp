/*
 * Decides, one turn at a time, when LAN discovery sends a record. step() keeps two deadlines,
 * next_announce_ and answer_due_, and a min_resend window measured from last_sent_. periodic()
 * draws the jittered interval through random_, which by default is a libsodium uniform draw.
 */
#include "mesh/endpoint/discovery_schedule.hpp"

#include <sodium.h>

#include <algorithm>

namespace karvo::mesh::endpoint {

namespace {

// randombytes_uniform(n) returns [0, n), so passing ms + 1 gives [0, ms] inclusive, and the cap
// keeps that within uint32. For example, 6000 ms becomes randombytes_uniform(6001), giving 0 to
// 6000 ms. A limit under one millisecond gives zero.
AnnounceSchedule::Clock::duration uniform_up_to(AnnounceSchedule::Clock::duration limit)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms <= 0) return {};
    return std::chrono::milliseconds(randombytes_uniform(static_cast<std::uint32_t>(std::min<long long>(ms, UINT32_MAX - 1)) + 1));
}

}  // namespace

AnnounceSchedule::AnnounceSchedule(Timing timing, Random random)
    : timing_(timing), random_(random ? std::move(random) : Random(uniform_up_to))
{
}

AnnounceSchedule::Clock::duration AnnounceSchedule::periodic()
{
    Clock::duration interval = timing_.announce_interval;
    if (timing_.jitter_divisor <= 0) return interval;
    auto limit = interval / timing_.jitter_divisor;
    // The clamp bounds a custom Random that strays out of range. With 60000 ms and divisor 10,
    // limit is 6000, so the interval lands in [54000, 60000] ms.
    return interval - std::clamp<Clock::duration>(random_(limit), Clock::duration::zero(), limit);
}

bool AnnounceSchedule::step(Time now, bool can_announce, bool burst, bool answer)
{
    if (!can_announce) {
        burst_left_ = 0;
        next_announce_ = answer_due_ = Time::max();
        return false;
    }
    if (burst) {
        burst_left_ = timing_.burst_size;
        next_announce_ = now;
    }
    const bool spoke = has_spoken();
    // Before the first send the window ends at Time::min(), so nothing waits for it.
    const Time window_end = spoke ? last_sent_ + timing_.min_resend : Time::min();
    if (answer) answer_due_ = std::min(answer_due_, std::max(now, window_end));
    if (next_announce_ == Time::max()) next_announce_ = now + periodic();

    const bool announce = now >= next_announce_, answering = now >= answer_due_;
    if (!announce && !answering) return false;
    if (spoke && now < window_end) {
        // Too soon after our last record: whatever is due goes out when the window ends.
        if (announce) next_announce_ = window_end;
        if (answering) answer_due_ = window_end;
        return false;
    }
    last_sent_ = now;
    answer_due_ = Time::max();
    if (announce) {
        if (burst_left_ > 0) --burst_left_;
        next_announce_ = now + (burst_left_ > 0 ? Clock::duration(timing_.burst_spacing) : periodic());
    }
    return true;
}

}  // namespace karvo::mesh::endpoint
