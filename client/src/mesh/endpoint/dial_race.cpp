// The dialler's race (dial_race.hpp).
#include "mesh/endpoint/dial_race.hpp"
#include "mesh/endpoint/internal.hpp"

#include "base/log.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace karvo::mesh::endpoint {

std::vector<udp::endpoint> dial_candidates(std::vector<udp::endpoint> in)
{
    for (auto& c : in)
        if (c.address().is_v6() && c.address().to_v6().is_v4_mapped())
            c = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, c.address().to_v6()), c.port());
    std::erase_if(in, [](const udp::endpoint& c) { return is_relayed_address(c); });
    // Sorting has to come before std::unique, because unique only removes adjacent repeats.
    std::sort(in.begin(), in.end());
    in.erase(std::unique(in.begin(), in.end()), in.end());
    // Truncation runs after sorting, so the kept candidates are the lowest in endpoint order, not
    // the first ones the caller passed.
    if (in.size() > max_dial_candidates) in.resize(max_dial_candidates);
    return in;
}

// The checks run in priority order, so an open attempt wins even if the relay is due. Example:
// relay armed, one attempt pending, not yet due gives wait; when that attempt fails with the relay
// still armed, the result is dial_relay without waiting for the timer.
RaceMove race_move(const RaceView& v)
{
    if (v.any_open) return RaceMove::won;
    if (v.relay_armed && (!v.any_pending || v.relay_due)) return RaceMove::dial_relay;
    // This is reached only once the relay has been dialled (relay_at reset) or was never armed,
    // and no attempt is still shaking hands.
    if (!v.any_pending && !v.relay_armed) return RaceMove::give_up;
    return RaceMove::wait;
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>>
EndpointImpl::connect(PublicKey key, std::vector<udp::endpoint> candidates,
                      std::optional<std::chrono::steady_clock::time_point> relay_at)
{
    // Holds the endpoint alive across every co_await in this coroutine.
    auto self = shared_from_this();
    if (shut) co_return Error::msg("the endpoint is shut down");
    // With no relay, the relay time is dropped, so the race can never pick dial_relay.
    if (!relay) relay_at.reset();
    candidates = dial_candidates(std::move(candidates));
    // With no direct candidates but an armed relay, the first race_move sees nothing pending and
    // dials the relay at once.
    if (candidates.empty() && !relay_at) co_return Error::msg("no address is known for " + key.to_hex());

    // Every candidate is tried at once; the first confirmed handshake wins, the others are closed.
    // The relay joins in when its time comes, or as soon as every direct attempt has failed.
    auto bell = std::make_shared<Bell>();
    std::vector<std::shared_ptr<QuicConnection>> attempts;
    std::optional<Error> last;
    // On success the attempt shares the race's bell, so any phase change wakes the loop below. On
    // failure only the error is kept, as the fallback for give_up.
    auto dial = [&](PacketPath* path, const udp::endpoint& local, const udp::endpoint& remote) {
        auto c = QuicConnection::dial(self, key, path, local, remote);
        if (!c) {
            last = std::move(c).error();
            return;
        }
        (*c)->share_state_bell(bell);
        attempts.push_back(*c);
        (*c)->flush();
    };
    for (auto& cand : candidates) {
        udp::endpoint local;
        auto* path = path_for(cand, local);
        if (!path) {
            last = Error::msg("no socket can reach " + cand.address().to_string());
            continue;
        }
        dial(path, local, cand);
    }

    // The destructor runs on every exit from the coroutine, including errors and destruction of
    // the frame. It closes each attempt that is neither the winner nor already closed.
    struct Abandon {
        explicit Abandon(std::vector<std::shared_ptr<QuicConnection>>& a) : attempts(a) {}
        Abandon(const Abandon&) = delete;
        Abandon& operator=(const Abandon&) = delete;
        std::vector<std::shared_ptr<QuicConnection>>& attempts;
        std::shared_ptr<QuicConnection> winner;
        ~Abandon()
        {
            for (auto& c : attempts)
                if (c != winner && c->phase() != QuicConnection::Phase::closed)
                    c->close({CloseReason::Kind::local, false, 0, "dial abandoned"});
        }
    } abandon{attempts};

    asio::steady_timer relay_timer(strand);
    if (relay_at) {
        relay_timer.expires_at(*relay_at);
        // The callback rings only on real expiry. A cancelled wait carries an error, so cancelling
        // the timer never wakes the race.
        relay_timer.async_wait([bell](boost::system::error_code ec) {
            if (!ec) bell->ring();
        });
    }

    for (;;) {
        RaceView view;
        view.relay_armed = relay_at.has_value();
        // relay_due is read from the clock, not from the timer, so a wake-up for any reason
        // re-checks the relay's time.
        view.relay_due = relay_at && std::chrono::steady_clock::now() >= *relay_at;
        std::shared_ptr<QuicConnection> open;
        for (auto& c : attempts) {
            // If several attempts are open, the first in the vector wins.
            if (c->phase() == QuicConnection::Phase::open && !open) open = c;
            if (c->phase() == QuicConnection::Phase::handshake) view.any_pending = true;
        }
        view.any_open = open != nullptr;
        switch (race_move(view)) {
        case RaceMove::won:
            abandon.winner = open;
            log::debug(log::mesh, "connected",
                       {{"peer", key.to_hex()},
                        {"id", std::to_string(open->id())},
                        {"path", open->relayed() ? "relay" : "direct"}});
            co_return open;
        case RaceMove::dial_relay:
            // relay_at is reset before dialling so that the next view has relay_armed false and
            // the relay is dialled only once.
            relay_at.reset();
            relay_timer.cancel();
            // Checked again because the endpoint may have shut down while this coroutine was
            // suspended.
            if (shut) co_return Error::msg("the endpoint is shut down");
            log::debug(log::mesh, "dialling through the relay", {{"peer", key.to_hex()}});
            // If this dial fails, attempts is unchanged and the next pass gives up with that
            // error, unless a direct attempt is still pending.
            dial(relay.get(), relay->local_address(), relay->address_for(key));
            continue;
        case RaceMove::give_up:
            // Any closed attempt's reason overrides an earlier dial error, and the last attempt
            // with a reason decides the message.
            for (auto& c : attempts)
                if (auto r = c->reason()) last = Error::msg(r->to_string());
            co_return (last ? std::move(*last) : Error::msg("no candidate address answered"))
                .context("cannot connect to " + key.to_hex());
        case RaceMove::wait:
            break;
        }
        co_await bell->wait();
    }
}

}  // namespace karvo::mesh::endpoint
