// Moving connections off the relay: candidates, punches, migration and the way back.
#include "mesh/endpoint/discovery.hpp"
#include "mesh/endpoint/internal.hpp"

#include "base/log.hpp"

namespace karvo::mesh::endpoint {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned candidate_sends = 8;  // DATAGRAM frames are not retransmitted: say it a few times
constexpr unsigned punch_rounds = 12;    // one ping to every candidate per round
constexpr unsigned punch_rounds_total = 120;  // per connection, whatever the peer keeps sending
constexpr std::size_t max_hints = 16;
constexpr auto punch_spacing = 400ms;
constexpr auto busy_tick = 250ms;        // while some connection is relayed or being watched
constexpr auto idle_tick = 5s;           // otherwise, while the relay link is down
constexpr auto answer_refresh = 60s;     // how long an observed address is taken as current
constexpr auto probe_pause_min = 1s, probe_pause_max = 30s;
// On a direct path the dialling side sends a keep-alive after this much quiet, and goes back to the
// relay when nothing at all came over the path for `direct_silence`.
constexpr auto keepalive_interval = 1s;
constexpr auto direct_silence = 3500ms;
constexpr auto retry_after_fallback = 5s;

std::string text(const udp::endpoint& e)
{
    return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

// ---- ConnectionState ----

bool ConnectionState::wants_traversal() const
{
    return phase == Phase::open && (on_relay.load() || trav.direct);
}

void ConnectionState::traversal_tick(ngtcp2_tstamp now)
{
    if (phase != Phase::open || !ep_raw->relay) return;
    auto* ep = ep_raw;
    if (relayed()) {
        ep->register_token(trav.token, shared_from_this());
        if (trav.candidate_sends < candidate_sends && now >= trav.next_candidates) {
            trav.outgoing = encode_candidates({trav.token, ep->own_candidates()});
            ++trav.candidate_sends;
            trav.next_candidates = now + ns(trav.candidate_sends < 3 ? 500ms : 2s);
        }
        if (trav.peer_token && !trav.peer_candidates.empty() && trav.punch_rounds < punch_rounds &&
            trav.punches_total < punch_rounds_total && now >= trav.next_punch) {
            auto ping = encode_punch({false, *trav.peer_token});
            for (auto& c : trav.peer_candidates) {
                udp::endpoint local;
                if (!ep->path_for(c, local) || c == local) continue;
                ep->send_on_socket(local, c, ping);
            }
            ++trav.punch_rounds;
            ++trav.punches_total;
            trav.next_punch = now + ns(punch_spacing);
        }
        if (!server) try_migration();
    } else if (!server && trav.direct) {
        if (trav.keepalive && now - trav.last_use > ns(ep->config.limits.idle_timeout)) {
            // Nobody used the connection for a while: let it end at its idle timeout.
            ngtcp2_conn_set_keep_alive_timeout(conn, 0);
            trav.keepalive = false;
        }
        if (trav.keepalive && ep->relay->is_up() && now - trav.last_rx_direct > ns(direct_silence))
            leave_direct_path();
    }
    flush();
}

void ConnectionState::on_punch_from(const udp::endpoint& local, const udp::endpoint& from)
{
    if (server || phase != Phase::open || !relayed() || trav.tried.count(from)) return;
    if (trav.hints.size() >= max_hints) return;
    for (auto& h : trav.hints)
        if (h.second == from) return;
    trav.hints.emplace_back(local, from);
    try_migration();
    ep_raw->mark_dirty(*this);
}

void ConnectionState::try_migration()
{
    if (trav.validating || phase != Phase::open || !relayed()) return;
    while (!trav.hints.empty()) {
        auto [local, remote] = trav.hints.front();
        udp::endpoint unused;
        auto* path = ep_raw->path_for(remote, unused);
        if (!path || trav.tried.count(remote)) {
            trav.hints.pop_front();
            continue;
        }
        auto ps = path_storage(local, remote, path);
        int rv = ngtcp2_conn_initiate_migration(conn, &ps.path, now_ts());
        if (rv == NGTCP2_ERR_CONN_ID_BLOCKED) return;  // the peer has not issued a spare ID yet
        trav.hints.pop_front();
        trav.tried.insert(remote);
        if (rv != 0) {
            log::debug(log::mesh, "cannot try a direct path", {{"id", std::to_string(id)}, {"error", ngtcp2_strerror(rv)}});
            continue;
        }
        trav.validating = remote;
        log::debug(log::mesh, "validating a direct path", {{"id", std::to_string(id)}, {"address", text(remote)}});
        return;
    }
}

void ConnectionState::on_path_validation(const ngtcp2_path& path, bool ok)
{
    if (server || !trav.validating || to_endpoint(path.remote) != *trav.validating) return;
    auto remote = *trav.validating;
    trav.validating.reset();
    if (!ok) {
        log::debug(log::mesh, "a direct path did not validate", {{"id", std::to_string(id)}, {"address", text(remote)}});
        return;  // the next hint is tried on the next tick
    }
    trav.direct = true;
    trav.keepalive = true;
    trav.last_rx_direct = now_ts();
    trav.hints.clear();
    ngtcp2_conn_set_keep_alive_timeout(conn, ns(keepalive_interval));
    log::info(log::mesh, "connection moved to a direct path",
              {{"peer", peer_key ? peer_key->to_hex() : std::string()}, {"address", text(remote)}});
}

void ConnectionState::leave_direct_path()
{
    auto* relay = ep_raw->relay.get();
    if (!relay || !peer_key) return;
    auto ps = path_storage(relay->local_address(), relay->address_for(*peer_key), relay);
    auto now = now_ts();
    int rv = ngtcp2_conn_initiate_immediate_migration(conn, &ps.path, now);
    if (rv != 0) {
        log::debug(log::mesh, "cannot move back to the relay yet", {{"id", std::to_string(id)}, {"error", ngtcp2_strerror(rv)}});
        return;
    }
    log::info(log::mesh, "the direct path went quiet: connection moved back to the relay", {{"peer", peer_key->to_hex()}});
    ngtcp2_conn_set_keep_alive_timeout(conn, 0);
    trav.direct = false;
    trav.keepalive = false;
}

void ConnectionState::note_path()
{
    bool now_relayed = relayed();
    if (now_relayed && !on_relay && trav.was_direct) {
        // Back on the relay (this side moved, or follows the peer that did). Try again a little
        // later: the way may open once more, e.g. a NAT that lost its mapping makes a new one.
        auto later = now_ts() + ns(retry_after_fallback);
        trav.validating.reset();
        trav.hints.clear();
        trav.tried.clear();
        trav.candidate_sends = 0;
        trav.punch_rounds = 0;
        trav.next_candidates = trav.next_punch = later;
        ep_raw->kick_traversal();
    }
    if (!now_relayed) trav.was_direct = true;
    on_relay = now_relayed;
}

void ConnectionState::on_datagram_frame(std::span<const std::uint8_t> bytes)
{
    auto c = parse_candidates(bytes);
    if (!c) return;
    auto cands = usable_candidates(c->addresses, max_candidates_sent);
    bool changed = cands != trav.peer_candidates || trav.peer_token != c->token;
    // The same candidates again after our punches ran out: the peer is trying anew, so punch along.
    bool again = trav.punch_rounds >= punch_rounds && relayed();
    if (!changed && !again) return;
    trav.peer_token = c->token;
    trav.peer_candidates = std::move(cands);
    trav.punch_rounds = 0;
    trav.next_punch = 0;
    ep_raw->kick_traversal();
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
        for (auto& c : live_) {
            if (c->phase != ConnectionState::Phase::open || !c->on_relay) continue;
            c->trav.candidate_sends = 0;
            c->trav.next_candidates = 0;
        }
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
    if (!p->pong && c->trav.peer_token) send_on_socket(local, from, encode_punch({true, *c->trav.peer_token}));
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
        c->traversal_tick(ts);
        next = std::min<std::chrono::nanoseconds>(next, busy_tick);
    }
    arm_traversal(std::chrono::duration_cast<std::chrono::milliseconds>(std::max<std::chrono::nanoseconds>(next, 10ms)));
}

}  // namespace karvo::mesh::endpoint
