// The relay's fairness machinery, free of I/O: a token bucket per sending device and a queue per
// receiving device that serves its senders in turn.
#pragma once

#include "base/crypto.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace karvo::relay {

// Allows `rate` bytes per second on average and bursts of up to `burst` bytes; starts full.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;
    TokenBucket(double rate, double burst, Clock::time_point now) : rate_(rate), burst_(burst), tokens_(burst), at_(now) {}

    // Takes `n` bytes' worth when the bucket holds that many; false (nothing taken) otherwise.
    bool take(std::size_t n, Clock::time_point now);

private:
    double rate_, burst_, tokens_;
    Clock::time_point at_;
};

struct QueuedPacket {
    PublicKey from;
    std::vector<std::uint8_t> bytes;
};

// The packets waiting for one receiving device, a sub-queue per sender. Each sender may have
// `per_source` bytes waiting; all together at most `total`. When the total is reached, the sender
// with the most bytes waiting loses its newest packet to make room, so a flood fills only the
// flooder's share. pop() takes one packet from each waiting sender in turn, and each sender's packets
// leave in the order they came.
class FairQueue {
public:
    FairQueue(std::size_t per_source, std::size_t total) : per_source_(per_source), total_(total) {}

    struct PushResult {
        bool queued = false;       // false: this packet was dropped
        std::size_t evicted = 0;   // packets of other senders dropped to make room
    };
    PushResult push(const PublicKey& from, std::vector<std::uint8_t> bytes);
    std::optional<QueuedPacket> pop();

    bool empty() const { return bytes_ == 0; }
    std::size_t bytes() const { return bytes_; }
    std::size_t senders() const { return subs_.size(); }

    // What a packet counts for: its bytes and the source key that travels with it.
    static std::size_t cost(std::size_t n) { return n + 32; }

private:
    struct Sub {
        std::deque<std::vector<std::uint8_t>> packets;
        std::size_t bytes = 0;
    };
    std::size_t per_source_, total_, bytes_ = 0;
    std::map<PublicKey, Sub> subs_;
    std::deque<PublicKey> turn_;  // senders with packets, in serving order
};

// Log lines that a flood repeats: in each interval the first `burst` lines are written, the rest
// only counted by reason, and the interval ends with one summary of what was held back.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t max_reasons = 8;  // kept apart in a summary; later ones count as "other"

    LogLimiter(std::size_t burst, Clock::duration interval, Clock::time_point now)
        : burst_(burst), interval_(interval), start_(now)
    {
    }

    // True: write this line. False: counted for the interval's summary.
    bool admit(const std::string& reason, Clock::time_point now);

    struct Summary {
        std::uint64_t total = 0;       // lines in the interval, written or not
        std::uint64_t held_back = 0;   // not written
        std::vector<std::pair<std::string, std::uint64_t>> reasons;  // of all `total`, most frequent first
        std::string to_string() const;  // "no sign-in within 10 s: 3100, other: 27"
    };
    // When the interval has ended: what was held back in it (nullopt when nothing was), and a new
    // interval begins.
    std::optional<Summary> roll(Clock::time_point now);

private:
    std::size_t burst_;
    Clock::duration interval_;
    Clock::time_point start_;
    std::uint64_t total_ = 0, held_ = 0;
    std::vector<std::pair<std::string, std::uint64_t>> reasons_;
};

}  // namespace karvo::relay
