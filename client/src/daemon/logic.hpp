// The sync loop's decisions, apart from any I/O so they are tested on their own (and on a fake clock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace karvo::daemon {

// The ids of the last clips sent or received, to drop a clip seen before.
class RecentIds {
public:
    static constexpr std::size_t kept = 256;
    bool contains(const std::string& id) const;
    void remember(std::string id);

private:
    std::deque<std::string> ids_;  // oldest first
};

// Last writer wins: a received clip older than the newest clip accepted or sent is dropped.
class NewestClip {
public:
    // Accepts (and becomes the newest) unless `created_at` is older; equal time stamps are accepted.
    bool accept(std::uint64_t created_at);
    // A clip made here: the newest time stamp never moves back.
    void made(std::uint64_t created_at);
    std::uint64_t newest_at() const { return newest_at_; }

private:
    std::uint64_t newest_at_ = 0;
};

// At most `limit` agent writes within any 60 seconds; an entry exactly 60 seconds old still counts.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit RateLimit(std::size_t limit) : limit_(limit) {}
    bool allows(Clock::time_point now);
    void record(Clock::time_point now) { writes_.push_back(now); }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::deque<Clock::time_point> writes_;  // oldest first
};

}  // namespace karvo::daemon
