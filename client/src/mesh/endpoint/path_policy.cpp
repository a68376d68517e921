#include "mesh/endpoint/path_policy.hpp"

#include <algorithm>

namespace karvo::mesh::endpoint {

using udp = boost::asio::ip::udp;

PathPolicy::PathPolicy(bool dialler, PunchToken token, PathTiming timing)
    : timing_(timing), dialler_(dialler), token_(token)
{
}

bool PathPolicy::punching_left() const
{
    return peer_token_ && !peer_candidates_.empty() && punch_rounds_ < timing_.punch_rounds &&
           punches_total_ < timing_.punch_rounds_total;
}

bool PathPolicy::settled() const
{
    return on_relay_ && candidate_sends_ >= timing_.candidate_sends && !punching_left() && hints_.empty() &&
           !validating_;
}

PathActions PathPolicy::tick(PolicyTime now, bool relayed, bool relay_up)
{
    PathActions out;
    if (relayed) {
        if (candidate_sends_ < timing_.candidate_sends && now >= next_candidates_) {
            out.send_candidates = true;
            ++candidate_sends_;
            next_candidates_ = now + (candidate_sends_ <= timing_.quick_candidate_sends
                                          ? PolicyTime(timing_.quick_candidate_pause)
                                          : PolicyTime(timing_.candidate_pause));
        }
        if (punching_left() && now >= next_punch_) {
            out.punch = peer_candidates_;
            ++punch_rounds_;
            ++punches_total_;
            next_punch_ = now + timing_.punch_spacing;
        }
        if (candidate_sends_ < timing_.candidate_sends) out.next = std::min(out.next, next_candidates_);
        if (punching_left()) out.next = std::min(out.next, next_punch_);
        // Hints wait for the connection (next_migration); one blocked on a connection ID is retried.
        if (dialler_ && !validating_ && !hints_.empty()) out.next = std::min(out.next, now + timing_.migration_retry);
    } else if (dialler_ && direct_ && keepalive_) {
        if (now - last_use_ > timing_.idle_timeout) {
            out.stop_keepalive = true;
            keepalive_ = false;
            return out;
        }
        if (now - last_rx_direct_ > timing_.direct_silence) {
            if (relay_up) {
                out.leave_direct = true;
                // Moving may fail (no spare connection ID yet): look again soon.
                out.next = now + timing_.migration_retry;
                return out;
            }
            // Nowhere to go while the relay link is down: look again a little later.
            out.next = now + timing_.migration_retry;
            return out;
        }
        out.next = std::min(last_use_ + timing_.idle_timeout, last_rx_direct_ + timing_.direct_silence) +
                   std::chrono::milliseconds(1);
    }
    return out;
}

bool PathPolicy::candidates_received(const PunchToken& peer, std::vector<udp::endpoint> candidates, bool relayed)
{
    bool changed = candidates != peer_candidates_ || peer_token_ != peer;
    // The same candidates again after our punches ran out: the peer is trying anew, so punch along.
    bool again = punch_rounds_ >= timing_.punch_rounds && relayed;
    if (!changed && !again) return false;
    peer_token_ = peer;
    peer_candidates_ = std::move(candidates);
    punch_rounds_ = 0;
    next_punch_ = PolicyTime(0);
    return true;
}

bool PathPolicy::punch_received(const udp::endpoint& local, const udp::endpoint& from, bool relayed)
{
    if (!dialler_ || !relayed || tried_.count(from) || hints_.size() >= timing_.max_hints) return false;
    if (std::any_of(hints_.begin(), hints_.end(), [&](const PathHint& h) { return h.remote == from; })) return false;
    hints_.push_back({local, from});
    return true;
}

std::optional<PathHint> PathPolicy::next_migration(bool relayed)
{
    if (!dialler_ || validating_ || !relayed) return std::nullopt;
    while (!hints_.empty() && tried_.count(hints_.front().remote)) hints_.pop_front();
    if (hints_.empty()) return std::nullopt;
    return hints_.front();
}

void PathPolicy::migration_result(const PathHint& hint, MigrationOutcome outcome)
{
    if (outcome == MigrationOutcome::blocked) return;
    if (!hints_.empty() && hints_.front().remote == hint.remote) hints_.pop_front();
    if (outcome == MigrationOutcome::unusable) return;
    tried_.insert(hint.remote);
    if (outcome == MigrationOutcome::started) validating_ = hint.remote;
}

ValidationOutcome PathPolicy::validated(const udp::endpoint& remote, bool ok, PolicyTime now)
{
    if (!dialler_ || !validating_ || remote != *validating_) return ValidationOutcome::ignored;
    validating_.reset();
    if (!ok) return ValidationOutcome::failed;  // the next hint is tried on the next tick
    direct_ = true;
    keepalive_ = true;
    last_rx_direct_ = now;
    hints_.clear();
    return ValidationOutcome::direct;
}

void PathPolicy::left_direct()
{
    direct_ = false;
    keepalive_ = false;
}

bool PathPolicy::path_now(bool relayed, PolicyTime now)
{
    bool fell_back = relayed && !on_relay_ && was_direct_;
    if (fell_back) {
        // Back on the relay (this side moved, or follows the peer that did). Try again a little
        // later: the way may open once more, e.g. a NAT that lost its mapping makes a new one.
        auto later = now + timing_.retry_after_fallback;
        validating_.reset();
        hints_.clear();
        tried_.clear();
        candidate_sends_ = 0;
        punch_rounds_ = 0;
        next_candidates_ = next_punch_ = later;
    }
    if (!relayed) was_direct_ = true;
    on_relay_ = relayed;
    return fell_back;
}

void PathPolicy::own_candidates_changed()
{
    candidate_sends_ = 0;
    next_candidates_ = PolicyTime(0);
}

void PathPolicy::direct_packet(PolicyTime now) { last_rx_direct_ = now; }

void PathPolicy::used(PolicyTime now) { last_use_ = now; }

}  // namespace karvo::mesh::endpoint
