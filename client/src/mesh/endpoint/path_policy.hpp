// When a relayed connection tries to get onto a direct path, and when it goes back: the decisions
// only, as a state machine over time given by the caller. It opens no socket, arms no timer and
// knows nothing of QUIC; the connection feeds it what happened and carries out what it returns
// (traversal_driver.cpp), and tests drive it on a clock of their own.
//
// While the connection is relayed, both sides send their candidates a few times (DATAGRAM frames
// are not retransmitted) and, once the peer's are known, punch every one of them in rounds. A punch
// that gets through is a hint; the dialling side validates hinted paths one at a time and the
// connection moves to the first that validates. On a direct path the dialling side keeps it alive
// while the connection is in use and goes back to the relay when the path falls silent; back on
// the relay, everything starts again a little later.
#pragma once

#include "mesh/endpoint/traversal.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <vector>

namespace karvo::mesh::endpoint {

// A point on one monotonic clock, as nanoseconds since its epoch (the endpoint uses ngtcp2's).
using PolicyTime = std::chrono::nanoseconds;
inline constexpr PolicyTime policy_never = PolicyTime::max();

struct PathTiming {
    unsigned candidate_sends = 8;        // DATAGRAM frames are not retransmitted: say it a few times
    unsigned quick_candidate_sends = 2;  // the first ones this far apart, the rest `candidate_pause`
    std::chrono::milliseconds quick_candidate_pause{500};
    std::chrono::milliseconds candidate_pause{2000};
    unsigned punch_rounds = 12;         // one ping to every candidate per round
    unsigned punch_rounds_total = 120;  // per connection, whatever the peer keeps sending
    std::chrono::milliseconds punch_spacing{400};
    std::size_t max_hints = 16;
    // A hinted path waits for a spare connection ID from the peer: ask again this often.
    std::chrono::milliseconds migration_retry{250};
    // On a direct path the dialling side sends a keep-alive after this much quiet, and goes back to
    // the relay when nothing at all came over the path for `direct_silence`.
    std::chrono::milliseconds keepalive_interval{1000};
    std::chrono::milliseconds direct_silence{3500};
    std::chrono::milliseconds retry_after_fallback{5000};
    // Nobody used the connection for this long: keep-alives stop and it may end at its idle timeout.
    std::chrono::milliseconds idle_timeout{30000};
};

// A path to try: our socket's address and the peer's.
struct PathHint {
    boost::asio::ip::udp::endpoint local, remote;
};

// What the connection is to do after a tick.
struct PathActions {
    bool send_candidates = false;                       // tell the peer our candidates
    std::vector<boost::asio::ip::udp::endpoint> punch;  // ping each of the peer's candidates
    bool stop_keepalive = false;                        // idle on the direct path
    bool leave_direct = false;                          // the direct path went quiet: back to the relay
    PolicyTime next = policy_never;                     // tick again by then (or on the next event)
};

enum class MigrationOutcome {
    started,   // validation is under way
    blocked,   // no spare connection ID yet: the same hint is tried again later
    failed,    // this path cannot be tried; it is not tried again
    unusable,  // no socket for it
};

enum class ValidationOutcome { ignored, failed, direct };

class PathPolicy {
public:
    // `dialler`: this side moves the connection (the accepting side follows). `token`: ours, which
    // the peer's punches carry.
    PathPolicy(bool dialler, PunchToken token, PathTiming timing = {});

    // Time passes on an open connection. `relayed`: its current path goes through the relay;
    // `relay_up`: the relay link is up.
    PathActions tick(PolicyTime now, bool relayed, bool relay_up);

    // The peer sent its candidates (already filtered). True when punching (re)starts.
    bool candidates_received(const PunchToken& peer, std::vector<boost::asio::ip::udp::endpoint> candidates,
                             bool relayed);
    // A punch from the peer reached `local` from `from`. True when it gave a new path to try.
    bool punch_received(const boost::asio::ip::udp::endpoint& local, const boost::asio::ip::udp::endpoint& from,
                        bool relayed);
    // The next hinted path to validate: only on the dialling side, while relayed and nothing is
    // being validated. Report what became of it with migration_result.
    std::optional<PathHint> next_migration(bool relayed);
    void migration_result(const PathHint& hint, MigrationOutcome outcome);
    // Path validation of `remote` ended.
    ValidationOutcome validated(const boost::asio::ip::udp::endpoint& remote, bool ok, PolicyTime now);
    // The connection moved back to the relay as `leave_direct` asked.
    void left_direct();
    // After every write: the path the connection is on now. True when it just fell back onto the
    // relay from a direct path (traversal starts again after `retry_after_fallback`).
    bool path_now(bool relayed, PolicyTime now);
    // The relay sees us at a new address: tell the peer again.
    void own_candidates_changed();
    void direct_packet(PolicyTime now);  // a packet arrived over a socket
    void used(PolicyTime now);           // stream data went either way

    const PunchToken& token() const { return token_; }
    const std::optional<PunchToken>& peer_token() const { return peer_token_; }
    bool direct() const { return direct_; }
    bool relayed() const { return on_relay_; }
    // Relayed with nothing left to try: candidates told, punches spent, no path hinted or under
    // validation. Traversal resumes only when the peer sends candidates again or a path changes.
    bool settled() const;
    const PathTiming& timing() const { return timing_; }

private:
    bool punching_left() const;

    PathTiming timing_;
    bool dialler_;
    PunchToken token_;
    std::optional<PunchToken> peer_token_;
    std::vector<boost::asio::ip::udp::endpoint> peer_candidates_;
    unsigned candidate_sends_ = 0;
    unsigned punch_rounds_ = 0;
    unsigned punches_total_ = 0;
    PolicyTime next_candidates_{0}, next_punch_{0};
    std::deque<PathHint> hints_;
    std::set<boost::asio::ip::udp::endpoint> tried_;
    std::optional<boost::asio::ip::udp::endpoint> validating_;
    bool on_relay_ = false;
    bool direct_ = false;      // the dialling side moved the connection off the relay
    bool was_direct_ = false;  // has been on a direct path
    bool keepalive_ = false;
    PolicyTime last_rx_direct_{0};  // the last packet that came over a socket
    PolicyTime last_use_{0};        // the last stream data either way
};

}  // namespace karvo::mesh::endpoint
