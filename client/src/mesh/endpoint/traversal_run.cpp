// The endpoint's side of moving connections off the relay: its candidates, the relay's probes and
// answers, punches, and the traversal timer (each connection's part is traversal_driver.cpp).
#include "mesh/endpoint/interfaces.hpp"
#include "mesh/endpoint/internal.hpp"

#include "base/log.hpp"

namespace karvo::mesh::endpoint {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto idle_tick = 5s;        // while the relay link is down and no connection wants a tick sooner
constexpr auto answer_refresh = 60s;  // how long an observed address is taken as current
constexpr auto probe_pause_min = 1s, probe_pause_max = 30s;

std::string text(const udp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

}  // namespace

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
    p->send(to_addr(local), to_addr(remote), bytes,
            0);  // a packet the socket cannot take now is lost, like any punch may be
}

void EndpointImpl::register_token(const PunchToken& t, const std::shared_ptr<QuicConnection>& c)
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
        for (auto& c : live_) c->own_candidates_changed();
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
    if (!c || c->phase() != QuicConnection::Phase::open) return;
    auto local = to_endpoint(*d.local), from = to_endpoint(*d.remote);
    if (!p->pong && c->peer_punch_token()) send_on_socket(local, from, encode_punch({true, *c->peer_punch_token()}));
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
            probe_pause_ =
                std::min(probe_pause_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(probe_pause_max));
        }
        next = stale ? next_probe_ - now : last_answer_ + answer_refresh - now;
    }
    auto ts = now_ts();
    auto live = live_;
    for (auto& c : live) {
        if (!c->wants_traversal()) continue;
        auto due = c->traversal_tick(ts);
        if (due != UINT64_MAX)
            next = std::min<std::chrono::nanoseconds>(next, std::chrono::nanoseconds(due > ts ? due - ts : 0));
    }
    arm_traversal(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::max<std::chrono::nanoseconds>(next, 10ms)));
}

}  // namespace karvo::mesh::endpoint
