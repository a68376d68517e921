// One connection's way off the relay and back (traversal_driver.hpp).
#include "mesh/endpoint/traversal_driver.hpp"

#include "mesh/endpoint/internal.hpp"

#include "base/log.hpp"

namespace karvo::mesh::endpoint {

namespace {

// Each driver draws its own random token. The policy sends it with our candidates, so a ping from
// the peer must carry it to reach this connection.
PunchToken fresh_punch_token()
{
    PunchToken t;
    random_bytes(t);
    return t;
}

// Only the idle timeout comes from the endpoint's limits; every other PathTiming field keeps its
// default.
PathTiming path_timing(const Limits& limits)
{
    PathTiming t;
    t.idle_timeout = limits.idle_timeout;
    return t;
}

std::string text(const udp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

}  // namespace

TraversalDriver::TraversalDriver(PathControl& conn, EndpointImpl& ep, std::uint64_t conn_id, bool dialler)
    : conn_(conn), ep_(&ep), id_(conn_id), policy_(dialler, fresh_punch_token(), path_timing(ep.config.limits))
{
}

void TraversalDriver::opened(ngtcp2_tstamp now)
{
    // The policy learns which path the handshake finished on. Only a relayed start kicks the
    // traversal timer; a direct one begins no candidate exchange here.
    policy_.path_now(conn_.relayed(), policy_time(now));
    on_relay_ = policy_.relayed();
    if (on_relay_) ep_->kick_traversal();
}

ngtcp2_tstamp TraversalDriver::tick(ngtcp2_tstamp now, bool is_relayed)
{
    // The policy decides from the time, the path at entry and whether the relay link is up; the
    // driver only carries out the returned actions.
    auto act = policy_.tick(policy_time(now), is_relayed, ep_->relay->is_up());
    if (act.send_candidates) conn_.queue_datagram(encode_candidates({policy_.token(), ep_->own_candidates()}));
    // Pings need the peer's token, which arrives only with its candidates. Until then the punch
    // targets of this tick are dropped.
    if (!act.punch.empty() && policy_.peer_token()) {
        auto ping = encode_punch({false, *policy_.peer_token()});
        for (auto& c : act.punch) {
            udp::endpoint local;
            // A target with no local path, or one equal to our own local address, gets no ping.
            if (!ep_->path_for(c, local) || c == local) continue;
            ep_->send_on_socket(local, c, ping);
        }
    }
    if (act.stop_keepalive) {
        // Nobody used the connection for a while: let it end at its idle timeout.
        conn_.set_keepalive(0);
    }
    if (act.leave_direct) leave_direct_path();
    if (is_relayed) try_migration();
    // policy_never becomes UINT64_MAX, which callers read as "wait for an event". Any other time's
    // count on the policy clock is returned as the ngtcp2 timestamp.
    return act.next == policy_never ? UINT64_MAX : static_cast<ngtcp2_tstamp>(act.next.count());
}

bool TraversalDriver::punch_from(const udp::endpoint& local, const udp::endpoint& from)
{
    // Only when the policy takes the punch as news is a migration tried; true then tells the
    // caller there are packets to write.
    if (!policy_.punch_received(local, from, conn_.relayed())) return false;
    try_migration();
    return true;
}

void TraversalDriver::try_migration()
{
    // Every hint taken is reported back with one outcome before the next is asked for. The loop
    // ends when a migration starts, IDs run out, or no hint is left.
    while (auto hint = policy_.next_migration(conn_.relayed())) {
        udp::endpoint unused;
        // The local address from path_for is not used; the hint's own local address goes into the
        // path.
        auto* path = ep_->path_for(hint->remote, unused);
        if (!path) {
            policy_.migration_result(*hint, MigrationOutcome::unusable);
            continue;
        }
        auto ps = path_storage(hint->local, hint->remote, path);
        int rv = conn_.start_migration(ps.path, false);
        // Instead of trying further hints, it returns; a later relayed tick calls this again.
        if (rv == NGTCP2_ERR_CONN_ID_BLOCKED) {  // the peer has not issued a spare ID yet
            policy_.migration_result(*hint, MigrationOutcome::blocked);
            return;
        }
        if (rv != 0) {
            log::debug(log::mesh, "cannot try a direct path",
                       {{"id", std::to_string(id_)}, {"error", ngtcp2_strerror(rv)}});
            policy_.migration_result(*hint, MigrationOutcome::failed);
            continue;
        }
        policy_.migration_result(*hint, MigrationOutcome::started);
        log::debug(log::mesh, "validating a direct path",
                   {{"id", std::to_string(id_)}, {"address", text(hint->remote)}});
        return;
    }
}

int TraversalDriver::on_path_validation(const ngtcp2_path& path, bool ok)
{
    auto remote = to_endpoint(path.remote);
    // ngtcp2's callback carries no time, so the current timestamp is read here.
    switch (policy_.validated(remote, ok, policy_time(now_ts()))) {
    case ValidationOutcome::ignored:
        break;
    case ValidationOutcome::failed:
        log::debug(log::mesh, "a direct path did not validate",
                   {{"id", std::to_string(id_)}, {"address", text(remote)}});
        ep_->kick_traversal();  // the next hint is tried on the next tick
        break;
    case ValidationOutcome::direct: {
        // Keepalive PINGs now hold the direct path's NAT bindings open.
        conn_.set_keepalive(ns(policy_.timing().keepalive_interval));
        auto& peer = conn_.peer_key();
        log::info(log::mesh, "connection moved to a direct path",
                  {{"peer", peer ? peer->to_hex() : std::string()}, {"address", text(remote)}});
        ep_->kick_traversal();
        break;
    }
    }
    // Always 0, so a path that fails to validate never ends the connection.
    return 0;
}

void TraversalDriver::leave_direct_path()
{
    auto* relay = ep_->relay.get();
    auto& peer = conn_.peer_key();
    // Without a relay or a known peer key there is no relayed path to return to.
    if (!relay || !peer) return;
    auto ps = path_storage(relay->local_address(), relay->address_for(*peer), relay);
    // `immediate` is true: the move to the relay skips path validation.
    int rv = conn_.start_migration(ps.path, true);
    if (rv != 0) {
        log::debug(log::mesh, "cannot move back to the relay yet",
                   {{"id", std::to_string(id_)}, {"error", ngtcp2_strerror(rv)}});
        // The policy is not told, so it may ask for the move again on a later tick.
        return;
    }
    log::info(log::mesh, "the direct path went quiet: connection moved back to the relay", {{"peer", peer->to_hex()}});
    // The relay path needs no NAT keepalive, so PINGs stop.
    conn_.set_keepalive(0);
    policy_.left_direct();
}

void TraversalDriver::note_path(ngtcp2_tstamp now)
{
    // path_now returns true when the change needs a tick soon. The atomics are refreshed for
    // queries from other threads.
    if (policy_.path_now(conn_.relayed(), policy_time(now))) ep_->kick_traversal();
    on_relay_ = policy_.relayed();
    settled_ = policy_.settled();
}

void TraversalDriver::direct_packet(ngtcp2_tstamp now) { policy_.direct_packet(policy_time(now)); }

void TraversalDriver::used(ngtcp2_tstamp now) { policy_.used(policy_time(now)); }

void TraversalDriver::own_candidates_changed()
{
    // Only relayed connections announce again; a direct one ignores the change.
    if (on_relay_) policy_.own_candidates_changed();
}

int TraversalDriver::on_candidates(std::span<const std::uint8_t> bytes)
{
    auto c = parse_candidates(bytes);
    // However many addresses the peer listed, at most 8 usable ones reach the policy; loopback,
    // link-local, relayed and portless ones are removed first.
    if (c &&
        policy_.candidates_received(c->token, usable_candidates(c->addresses, max_candidates_sent), conn_.relayed()))
        ep_->kick_traversal();
    return 0;  // a message we cannot read is ignored, as unknown kinds are
}

}  // namespace karvo::mesh::endpoint
