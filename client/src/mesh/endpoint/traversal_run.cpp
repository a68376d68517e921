// Moving connections off the relay: candidates, punches, migration and the way back.
#include "mesh/endpoint/interfaces.hpp"
#include "mesh/endpoint/internal.hpp"

#include "base/log.hpp"

namespace karvo::mesh::endpoint {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto idle_tick = 5s;           // while the relay link is down and no connection wants a tick sooner
constexpr auto answer_refresh = 60s;     // how long an observed address is taken as current
constexpr auto probe_pause_min = 1s, probe_pause_max = 30s;

std::string text(const udp::endpoint& e)
{
    return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

// ---- ConnectionState: carries out what the path policy decides ----

bool ConnectionState::wants_traversal() const
{
    return phase == Phase::open && (on_relay.load() || trav.direct());
}

ngtcp2_tstamp ConnectionState::traversal_tick(ngtcp2_tstamp now)
{
    if (phase != Phase::open || !ep_raw->relay) return UINT64_MAX;
    auto* endpoint = ep_raw;
    bool is_relayed = relayed();
    if (is_relayed) endpoint->register_token(trav.token(), shared_from_this());
    auto act = trav.tick(policy_time(now), is_relayed, endpoint->relay->is_up());
    if (act.send_candidates) outgoing = encode_candidates({trav.token(), endpoint->own_candidates()});
    if (!act.punch.empty() && trav.peer_token()) {
        auto ping = encode_punch({false, *trav.peer_token()});
        for (auto& c : act.punch) {
            udp::endpoint local;
            if (!endpoint->path_for(c, local) || c == local) continue;
            endpoint->send_on_socket(local, c, ping);
        }
    }
    if (act.stop_keepalive) {
        // Nobody used the connection for a while: let it end at its idle timeout.
        ngtcp2_conn_set_keep_alive_timeout(conn, 0);
    }
    if (act.leave_direct) leave_direct_path();
    if (is_relayed) try_migration();
    flush();
    return act.next == policy_never ? UINT64_MAX : static_cast<ngtcp2_tstamp>(act.next.count());
}

void ConnectionState::on_punch_from(const udp::endpoint& local, const udp::endpoint& from)
{
    if (phase != Phase::open || !trav.punch_received(local, from, relayed())) return;
    try_migration();
    ep_raw->mark_dirty(*this);
    ep_raw->kick_traversal();  // a hint held back by a missing connection ID is retried on the timer
}

void ConnectionState::try_migration()
{
    if (phase != Phase::open) return;
    while (auto hint = trav.next_migration(relayed())) {
        udp::endpoint unused;
        auto* path = ep_raw->path_for(hint->remote, unused);
        if (!path) {
            trav.migration_result(*hint, MigrationOutcome::unusable);
            continue;
        }
        auto ps = path_storage(hint->local, hint->remote, path);
        int rv = ngtcp2_conn_initiate_migration(conn, &ps.path, now_ts());
        if (rv == NGTCP2_ERR_CONN_ID_BLOCKED) {  // the peer has not issued a spare ID yet
            trav.migration_result(*hint, MigrationOutcome::blocked);
            return;
        }
        if (rv != 0) {
            log::debug(log::mesh, "cannot try a direct path", {{"id", std::to_string(id)}, {"error", ngtcp2_strerror(rv)}});
            trav.migration_result(*hint, MigrationOutcome::failed);
            continue;
        }
        trav.migration_result(*hint, MigrationOutcome::started);
        log::debug(log::mesh, "validating a direct path", {{"id", std::to_string(id)}, {"address", text(hint->remote)}});
        return;
    }
}

int ConnectionState::on_path_validation(const ngtcp2_path& path, bool ok)
{
    auto remote = to_endpoint(path.remote);
    switch (trav.validated(remote, ok, policy_time(now_ts()))) {
    case ValidationOutcome::ignored:
        break;
    case ValidationOutcome::failed:
        log::debug(log::mesh, "a direct path did not validate", {{"id", std::to_string(id)}, {"address", text(remote)}});
        ep_raw->kick_traversal();  // the next hint is tried on the next tick
        break;
    case ValidationOutcome::direct:
        ngtcp2_conn_set_keep_alive_timeout(conn, ns(trav.timing().keepalive_interval));
        log::info(log::mesh, "connection moved to a direct path",
                  {{"peer", peer_key ? peer_key->to_hex() : std::string()}, {"address", text(remote)}});
        ep_raw->kick_traversal();
        break;
    }
    return 0;
}

void ConnectionState::leave_direct_path()
{
    auto* relay = ep_raw->relay.get();
    if (!relay || !peer_key) return;
    auto ps = path_storage(relay->local_address(), relay->address_for(*peer_key), relay);
    int rv = ngtcp2_conn_initiate_immediate_migration(conn, &ps.path, now_ts());
    if (rv != 0) {
        log::debug(log::mesh, "cannot move back to the relay yet", {{"id", std::to_string(id)}, {"error", ngtcp2_strerror(rv)}});
        return;
    }
    log::info(log::mesh, "the direct path went quiet: connection moved back to the relay", {{"peer", peer_key->to_hex()}});
    ngtcp2_conn_set_keep_alive_timeout(conn, 0);
    trav.left_direct();
}

void ConnectionState::note_path()
{
    if (trav.path_now(relayed(), policy_time(now_ts()))) ep_raw->kick_traversal();
    on_relay = trav.relayed();
    settled = trav.settled();
}

int ConnectionState::on_datagram_frame(std::span<const std::uint8_t> bytes)
{
    auto c = parse_candidates(bytes);
    if (c && trav.candidates_received(c->token, usable_candidates(c->addresses, max_candidates_sent), relayed()))
        ep_raw->kick_traversal();
    return 0;  // a message we cannot read is ignored, as unknown kinds are
}

// ---- EndpointImpl ----

std::vector<udp::endpoint> EndpointImpl::own_candidates() const
{
    std::vector<udp::endpoint> out;
    if (observed_v4_) out.push_back(*observed_v4_);
    if (observed_v6_) out.push_back(*observed_v6_);
    std::vector<asio::ip::address> mine;
    bool listed = false;
    for (auto* p : {&v4_, &v6_}) {
        if (!*p) continue;
        auto le = (*p)->local_endpoint();
        if (!le.address().is_unspecified()) {
            out.push_back(le);
            continue;
        }
        if (!listed) {
            mine = local_unicast_addresses();
            listed = true;
        }
        for (auto& a : mine)
            if (a.is_v4() == le.address().is_v4()) out.emplace_back(a, le.port());
    }
    return usable_candidates(std::move(out), max_candidates_sent);
}

void EndpointImpl::send_on_socket(const udp::endpoint& local, const udp::endpoint& remote,
                                  std::span<const std::uint8_t> bytes)
{
    auto& p = remote.address().is_v4() ? v4_ : v6_;
    if (!p) return;
    p->send(to_addr(local), to_addr(remote), bytes, 0);  // a packet the socket cannot take now is lost, like any punch may be
}

void EndpointImpl::register_token(const PunchToken& t, const std::shared_ptr<ConnectionState>& c)
{
    by_token_.try_emplace(t, c);
}

void EndpointImpl::on_socket_packet(const Datagram& d, SocketPacket kind)
{
    if (kind == SocketPacket::relay) {
        if (!relay) return;
        auto seen = relay->read_answer(d.bytes);
        if (!seen) return;
        last_answer_ = Clock::now();
        probe_pause_ = probe_pause_min;
        auto& slot = seen->address().is_v4() ? observed_v4_ : observed_v6_;
        if (slot == *seen) return;
        slot = *seen;
        log::debug(log::mesh, "the relay sees this endpoint at " + text(*seen));
        // Relayed connections tell their peers again.
        for (auto& c : live_)
            if (c->phase == ConnectionState::Phase::open && c->on_relay) c->trav.own_candidates_changed();
        kick_traversal();
        return;
    }
    if (kind != SocketPacket::punch) return;
    auto p = parse_punch(d.bytes);
    if (!p) return;
    // Every punch names a token of ours: a ping carries the token we sent with our candidates, and a
    // pong the one we put in our ping, which is also ours.
    auto it = by_token_.find(p->token);
    if (it == by_token_.end()) return;
    auto c = it->second.lock();
    if (!c || c->phase != ConnectionState::Phase::open) return;
    auto local = to_endpoint(*d.local), from = to_endpoint(*d.remote);
    if (!p->pong && c->trav.peer_token()) send_on_socket(local, from, encode_punch({true, *c->trav.peer_token()}));
    c->on_punch_from(local, from);
}

void EndpointImpl::send_probe()
{
    auto probe = relay->make_probe();
    if (!probe) return;
    udp::endpoint local;
    if (!path_for(probe->to, local)) return;
    send_on_socket(local, probe->to, probe->bytes);
}

void EndpointImpl::kick_traversal() { arm_traversal(std::chrono::milliseconds(0)); }

void EndpointImpl::arm_traversal(std::chrono::milliseconds after)
{
    if (shut || !relay) return;
    auto at = Clock::now() + after;
    if (trav_at_ <= at) return;  // an earlier tick is armed already
    trav_at_ = at;
    if (!trav_timer_) trav_timer_.emplace(strand);
    trav_timer_->expires_at(at);
    trav_timer_->async_wait([w = weak_from_this(), at](boost::system::error_code ec) {
        if (ec) return;
        auto s = w.lock();
        if (!s || s->trav_at_ != at) return;
        s->trav_at_ = Clock::time_point::max();
        s->traversal_tick();
    });
}

void EndpointImpl::traversal_tick()
{
    if (shut || !relay) return;
    auto now = Clock::now();
    // Forget tokens of connections that are gone.
    std::erase_if(by_token_, [](auto& kv) { return kv.second.expired(); });

    std::chrono::nanoseconds next = idle_tick;
    if (relay->is_up()) {
        bool stale = now - last_answer_ > answer_refresh;
        if (stale && now >= next_probe_) {
            send_probe();
            next_probe_ = now + probe_pause_;
            probe_pause_ = std::min(probe_pause_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(probe_pause_max));
        }
        next = stale ? next_probe_ - now : last_answer_ + answer_refresh - now;
    }
    auto ts = now_ts();
    auto live = live_;
    for (auto& c : live) {
        if (!c->wants_traversal()) continue;
        auto due = c->traversal_tick(ts);
        if (due != UINT64_MAX) next = std::min<std::chrono::nanoseconds>(next, std::chrono::nanoseconds(due > ts ? due - ts : 0));
    }
    arm_traversal(std::chrono::duration_cast<std::chrono::milliseconds>(std::max<std::chrono::nanoseconds>(next, 10ms)));
}

}  // namespace karvo::mesh::endpoint
