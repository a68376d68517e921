// Carries out what the path policy (path_policy.hpp) decides for one connection: sends candidates
// and punches, starts and watches migrations, moves back to the relay. The connection owns it and
// is reached only through PathControl; the endpoint lends its sockets and relay.
#pragma once

#include "base/crypto.hpp"
#include "mesh/endpoint/path_policy.hpp"

#include <boost/asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace karvo::mesh::endpoint {

class EndpointImpl;

// What traversal may do to its connection.
class PathControl {
public:
    // The connection's current path goes through the relay.
    virtual bool relayed() const = 0;
    // Moves the connection to `path`: validated first, or at once when `immediate`. 0 or an ngtcp2
    // error code.
    virtual int start_migration(const ngtcp2_path& path, bool immediate) = 0;
    // PING the peer this often while idle (0: never), to keep a direct path's NAT bindings open.
    virtual void set_keepalive(ngtcp2_duration interval) = 0;
    // A DATAGRAM frame for the next packet (replaces one not yet sent).
    virtual void queue_datagram(std::vector<std::uint8_t> bytes) = 0;
    virtual const std::optional<PublicKey>& peer_key() const = 0;

protected:
    ~PathControl() = default;
};

class TraversalDriver {
public:
    // `dialler`: this side moves the connection. `ep` must outlive every call but the queries.
    TraversalDriver(PathControl& conn, EndpointImpl& ep, std::uint64_t conn_id, bool dialler);

    // Any thread.
    bool on_relay() const { return on_relay_.load(); }
    bool settled() const { return settled_.load(); }  // the policy's settled() after the last write

    const PunchToken& token() const { return policy_.token(); }
    const std::optional<PunchToken>& peer_token() const { return policy_.peer_token(); }
    // Wants the traversal timer soon: relayed, or direct after leaving the relay.
    bool wants_tick() const { return on_relay_.load() || policy_.direct(); }

    // The rest only while the connection is open.
    // The handshake was confirmed on the connection's current path.
    void opened(ngtcp2_tstamp now);
    // Sends candidates and punches, tries migrations; `is_relayed` as the connection was on entry.
    // Returns when it wants the next call (UINT64_MAX: only on an event).
    ngtcp2_tstamp tick(ngtcp2_tstamp now, bool is_relayed);
    // A punch from the peer's side arrived at `local` from `from` (or answered ours). True when it
    // changed something: the connection then has packets to write.
    bool punch_from(const boost::asio::ip::udp::endpoint& local, const boost::asio::ip::udp::endpoint& from);
    // After every write: the path may have changed under us.
    void note_path(ngtcp2_tstamp now);
    void direct_packet(ngtcp2_tstamp now);
    void used(ngtcp2_tstamp now);
    // What the relay sees of our sockets changed: relayed connections tell their peers again.
    void own_candidates_changed();

    // From ngtcp2's callbacks: 0 or an ngtcp2 error code.
    int on_path_validation(const ngtcp2_path& path, bool ok);
    int on_candidates(std::span<const std::uint8_t> bytes);

private:
    void try_migration();
    void leave_direct_path();

    PathControl& conn_;
    EndpointImpl* ep_;
    std::uint64_t id_;   // for the log
    PathPolicy policy_;  // when to punch, migrate and fall back
    std::atomic<bool> on_relay_{false};
    std::atomic<bool> settled_{false};
};

}  // namespace karvo::mesh::endpoint
