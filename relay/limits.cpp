/*
 * Implements the relay's I/O-free limiters. FairQueue keeps subs_, turn_ and bytes_ in step: each
 * sender in subs_ holds at least one packet and appears once in turn_. bytes_ is the sum of every
 * sub's bytes, all measured by cost(). push() may evict other senders' newest packets to make
 * room, and pop() serves turn_ round robin. LogLimiter's admit() restarts an interval only when
 * nothing was held back; otherwise roll() must end it.
 */
#include "relay/limits.hpp"

#include <algorithm>

namespace karvo::relay {

namespace {
const std::string other = "other";
}  // namespace

bool TokenBucket::take(std::size_t n, Clock::time_point now)
{
    // Refills for the time since the last call, capped at burst_; an equal or earlier now adds
    // nothing. Example: with rate 1000, burst 4000 and 500 tokens left, 0.5 s later the bucket
    // holds 1000, so take(1200) fails and leaves all 1000.
    if (now > at_) {
        std::chrono::duration<double> dt = now - at_;
        tokens_ = std::min(burst_, tokens_ + dt.count() * rate_);
        at_ = now;
    }
    if (tokens_ < static_cast<double>(n)) return false;
    tokens_ -= static_cast<double>(n);
    return true;
}

FairQueue::PushResult FairQueue::push(const PublicKey& from, std::vector<std::uint8_t> bytes)
{
    PushResult r;
    std::size_t c = cost(bytes.size());
    auto it = subs_.find(from);
    std::size_t mine = it == subs_.end() ? 0 : it->second.bytes;
    // A packet that alone would exceed this sender's share or the whole queue is refused before
    // anything is evicted.
    if (mine + c > per_source_ || c > total_) return r;
    // Example: with total 1000 and a packet costing 132, where A holds 900 and the sender none,
    // 1032 > 1000, so A loses its newest packet.
    while (bytes_ + c > total_) {
        auto longest = std::max_element(subs_.begin(), subs_.end(),
                                        [](const auto& a, const auto& b) { return a.second.bytes < b.second.bytes; });
        // The sender with the most waiting gives way; when that is this sender, it is this packet.
        if (longest == subs_.end() || longest->first == from || longest->second.bytes <= mine) return r;
        auto& victim = longest->second;
        // The victim loses its newest packet, so its older ones still leave in arrival order.
        std::size_t vc = cost(victim.packets.back().size());
        victim.packets.pop_back();
        victim.bytes -= vc;
        bytes_ -= vc;
        ++r.evicted;
        // An emptied sender leaves both subs_ and turn_, so every listed sender still has packets.
        if (victim.packets.empty()) {
            std::erase(turn_, longest->first);
            subs_.erase(longest);
        }
    }
    auto& sub = subs_[from];
    // A sender with no packets waiting is not in turn_, so it joins at the back.
    if (sub.packets.empty()) turn_.push_back(from);
    sub.packets.push_back(std::move(bytes));
    sub.bytes += c;
    bytes_ += c;
    r.queued = true;
    return r;
}

std::optional<QueuedPacket> FairQueue::pop()
{
    if (turn_.empty()) return std::nullopt;
    PublicKey from = turn_.front();
    // The sender at the front gives one packet and, if it has more, goes to the back, so senders
    // alternate.
    turn_.pop_front();
    auto it = subs_.find(from);
    auto& sub = it->second;
    QueuedPacket p{from, std::move(sub.packets.front())};
    sub.packets.pop_front();
    std::size_t c = cost(p.bytes.size());
    sub.bytes -= c;
    bytes_ -= c;
    if (sub.packets.empty()) subs_.erase(it);
    else turn_.push_back(from);
    return p;
}

bool LogLimiter::admit(const std::string& reason, Clock::time_point now)
{
    if (now - start_ >= interval_ && held_ == 0) {
        // A quiet interval ended without anything to summarise: start afresh.
        start_ = now;
        total_ = 0;
        reasons_.clear();
    }
    // Every line counts toward total_ and its reason, written or not, so a summary's reasons add
    // up to its total.
    ++total_;
    auto find = [&](const std::string& r) {
        return std::find_if(reasons_.begin(), reasons_.end(), [&](const auto& x) { return x.first == r; });
    };
    auto it = find(reason);
    if (it == reasons_.end()) {
        // The last place is kept for "other".
        const std::string& key = reasons_.size() + 1 < max_reasons ? reason : other;
        it = find(key);
        if (it == reasons_.end()) it = reasons_.insert(reasons_.end(), {key, 0});
    }
    ++it->second;
    // Example with burst 3: the first three lines of an interval return true, and the fourth
    // onward return false and are held.
    if (total_ <= burst_) return true;
    ++held_;
    return false;
}

std::optional<LogLimiter::Summary> LogLimiter::roll(Clock::time_point now)
{
    if (now - start_ < interval_) return std::nullopt;
    std::optional<Summary> out;
    if (held_ > 0) {
        Summary s;
        s.total = total_;
        s.held_back = held_;
        s.reasons = reasons_;
        // stable_sort keeps reasons with equal counts in the order they first appeared.
        std::stable_sort(s.reasons.begin(), s.reasons.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        out = std::move(s);
    }
    // The new interval starts at now, not at the old start plus interval_.
    start_ = now;
    total_ = held_ = 0;
    reasons_.clear();
    return out;
}

std::string LogLimiter::Summary::to_string() const
{
    std::string out;
    for (const auto& [reason, n] : reasons) {
        if (!out.empty()) out += ", ";
        out += reason + ": " + std::to_string(n);
    }
    return out;
}

}  // namespace karvo::relay
