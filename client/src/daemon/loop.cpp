// The sync loop: one task that owns the live state and handles one event per turn.
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "daemon/daemon.hpp"
#include "daemon/logic.hpp"
#include "daemon/signin.hpp"
#include "state/state.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <random>

namespace karvo::daemon {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

class Loop {
public:
    explicit Loop(LoopInputs in) : in_(std::move(in)) {}

    asio::awaitable<Result<void>> run()
    {
        KARVO_CO_TRY_ASSIGN(auto key, state::secret_key(in_.dir));
        device_id_ = key.public_key().to_hex();
        KARVO_CO_TRY_ASSIGN(enrollment_, state::Enrollment::load(in_.dir));
        device_name_ = state::device_name();

        auto ex = co_await asio::this_coro::executor;
        auto [incoming_tx, incoming_rx] = channel<mesh::Incoming>(mesh::incoming_capacity);
        incoming_ = std::move(incoming_rx);
        KARVO_CO_TRY_ASSIGN(mesh_, mesh::Mesh::start(in_.pool.value_or(ex), key, std::move(incoming_tx), in_.mesh_options));
        auto [login_tx, login_rx] = channel<LoginEvent>(login_event_capacity);
        login_tx_ = std::move(login_tx);
        login_rx_ = std::move(login_rx);

        log::info(log::karvo, "karvo up", {{"id", device_id_}, {"device", device_name_}});
        in_.status->modify([&](Status& s) {
            s.server = enrollment_.origin();
            s.device = device_name_;
            s.paused = enrollment_.paused;
            s.agent_read = enrollment_.agent_read;
            s.agent_write = enrollment_.agent_write;
        });

        auto result = co_await turns(ex);
        mesh_->shutdown();
        co_return result;
    }

private:
    enum Source { commands, sign_in, refresh, local, incoming, source_count };

    asio::awaitable<Result<void>> turns(asio::any_io_executor ex)
    {
        auto bell = std::make_shared<Bell>();
        in_.cmds.notify_with(bell);
        in_.local.notify_with(bell);
        incoming_.notify_with(bell);
        login_rx_.notify_with(bell);
        asio::steady_timer timer(ex);
        next_refresh_ = std::chrono::steady_clock::now();  // the first tick is due at once
        std::minstd_rand rng(std::random_device{}());
        for (;;) {
            bool handled = false;
            auto first = static_cast<int>(rng() % source_count);
            for (int i = 0; i < source_count && !handled; ++i) {
                auto outcome = co_await try_source(static_cast<Source>((first + i) % source_count));
                if (!outcome) co_return std::move(outcome).error();
                if (*outcome == Turn::quit) co_return Result<void>{};
                handled = *outcome == Turn::handled;
            }
            if (handled) continue;
            timer.expires_at(next_refresh_);
            co_await (bell->wait() || timer.async_wait(asio::use_awaitable));
        }
    }

    enum class Turn { idle, handled, quit };

    asio::awaitable<Result<Turn>> try_source(Source source)
    {
        switch (source) {
        case commands: {
            if (auto c = in_.cmds.try_receive()) co_return co_await command(std::move(*c));
            if (in_.cmds.closed()) co_return Turn::quit;
            co_return Turn::idle;
        }
        case sign_in:
            if (auto e = login_rx_.try_receive()) {
                KARVO_CO_TRY(login_event(std::move(*e)));
                co_return Turn::handled;
            }
            co_return Turn::idle;
        case refresh:
            if (std::chrono::steady_clock::now() < next_refresh_) co_return Turn::idle;
            next_refresh_ += in_.refresh_interval;  // late ticks are not skipped: one per turn
            KARVO_CO_TRY(co_await refresh_peers());
            co_return Turn::handled;
        case local:
            if (auto text = in_.local.try_receive()) {
                local_clip(std::move(*text));
                co_return Turn::handled;
            }
            co_return Turn::idle;
        case incoming:
            if (auto in = incoming_.try_receive()) {
                received_clip(std::move(in->first), std::move(in->second));
                co_return Turn::handled;
            }
            co_return Turn::idle;
        default:
            co_return Turn::idle;
        }
    }

    Result<void> save()
    {
        return with_context(enrollment_.save(in_.dir), "saving " + (in_.dir / "state.json").string());
    }

    asio::awaitable<Result<Turn>> command(Cmd c)
    {
        if (auto* p = std::get_if<cmd::Pause>(&c)) {
            enrollment_.paused = p->paused;
            KARVO_CO_TRY(save());
            in_.status->modify([&](Status& s) { s.paused = p->paused; });
        } else if (auto* a = std::get_if<cmd::AgentAccess>(&c)) {
            enrollment_.agent_read = a->read;
            enrollment_.agent_write = a->write;
            KARVO_CO_TRY(save());
            in_.status->modify([&](Status& s) {
                s.agent_read = a->read;
                s.agent_write = a->write;
            });
        } else if (auto* w = std::get_if<cmd::AgentWrite>(&c)) {
            auto answer = agent_write(w->text, w->to);
            std::move(w->reply).send(std::move(answer));
        } else if (auto* l = std::get_if<cmd::Login>(&c)) {
            KARVO_CO_TRY(co_await login(std::move(*l)));
        } else if (std::holds_alternative<cmd::Logout>(c)) {
            KARVO_CO_TRY(co_await logout());
        } else if (std::holds_alternative<cmd::Quit>(c)) {
            co_return Turn::quit;
        }
        co_return Turn::handled;
    }

    // Account work: sign-in, sign-out, the peer-list refresh.

    asio::awaitable<Result<void>> login(cmd::Login l)
    {
        if (l.server) {
            enrollment_.server = *l.server;
            KARVO_CO_TRY(save());
            in_.status->modify([&](Status& s) { s.server = *l.server; });
        }
        // The loop and its sign-in task share one strand, so the abort takes effect at once.
        if (login_abort_) login_abort_->emit(asio::cancellation_type::terminal);
        login_reply_ = std::move(l.reply);
        auto calls = in_.account.sign_in(enrollment_.origin(), device_id_, device_name_);
        login_abort_ = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(co_await asio::this_coro::executor,
                       daemon::login(std::move(calls), !in_.headless, in_.open_link, login_tx_, SignInClock::real()),
                       asio::bind_cancellation_slot(login_abort_->slot(), asio::detached));
        co_return Result<void>{};
    }

    Result<void> login_event(LoginEvent e)
    {
        switch (e.kind) {
        case LoginEvent::Kind::link:
            in_.status->modify([&](Status& s) {
                s.login_url = e.text;
                s.error.reset();
            });
            if (login_reply_) {
                std::move(*login_reply_).send(Answer{true, e.text});
                login_reply_.reset();
            }
            break;
        case LoginEvent::Kind::failed:
            in_.status->modify([&](Status& s) {
                s.login_url.reset();
                s.error = e.text;
            });
            if (login_reply_) {
                std::move(*login_reply_).send(Answer{false, e.text});
                login_reply_.reset();
            }
            break;
        case LoginEvent::Kind::token:
            enrollment_.token = e.text;
            KARVO_TRY(save());
            in_.status->modify([](Status& s) {
                s.login_url.reset();
                s.user.reset();
            });
            next_refresh_ = std::chrono::steady_clock::now();  // fetch the peer list right away
            break;
        }
        return {};
    }

    // Forgets the account's devices: nobody may connect, nothing is listed.
    void drop_peers()
    {
        mesh_->set_peers({});
        peer_table_.clear();
    }

    asio::awaitable<Result<void>> logout()
    {
        auto token = std::exchange(enrollment_.token, std::nullopt);
        if (token) {
            auto r = co_await in_.account.logout(enrollment_.origin(), *token);
            if (!r)
                log::warn(log::daemon, "server logout failed (signed out locally anyway): " + r.error().to_string());
        }
        KARVO_CO_TRY(save());
        drop_peers();
        in_.status->modify([](Status& s) {
            s.user.reset();
            s.peers.clear();
            s.console_url.reset();
        });
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> refresh_peers()
    {
        if (!enrollment_.token) co_return Result<void>{};
        auto listing = co_await in_.account.peers(enrollment_.origin(), *enrollment_.token);
        if (!listing) {
            auto text = "coordination server: " + listing.error().message();
            in_.status->modify([&](Status& s) { s.error = text; });
        } else if (listing->not_authorized) {
            log::warn(log::daemon, "this device was removed from the account; signed out");
            enrollment_.token.reset();
            KARVO_CO_TRY(save());
            drop_peers();
            in_.status->modify([](Status& s) {
                s.user.reset();
                s.peers.clear();
                s.error = "This device was removed. Log in again to sync.";
            });
        } else {
            mesh::Peers allowed;
            peer_table_.clear();
            for (auto& p : listing->peers) {
                auto key = parse_key(p.pubkey);
                if (!key) continue;  // not a key: left out without notice
                allowed.insert_or_assign(*key, p.name);
                peer_table_.insert_or_assign(*key, PeerEntry{p.name, p.os, p.online});
            }
            mesh_->set_peers(std::move(allowed));
            in_.status->modify([&](Status& s) {
                s.user = listing->user;
                s.console_url = listing->console_url;
                s.error.reset();
            });
        }
        publish();
        co_return Result<void>{};
    }

    Answer agent_write(const std::string& text, const std::optional<std::string>& to)
    {
        if (!enrollment_.agent_write)
            return {false, "agent write access is off on this device (turn it on with `karvo agent --write on`)"};
        if (!enrollment_.token) return {false, "this device is not signed in"};
        auto now = RateLimit::Clock::now();
        if (!agent_writes_.allows(now))
            return {false, "rate limit: at most " + std::to_string(agent_writes_.limit()) + " agent clips per minute"};

        mesh::ClipMsg clip{new_clip_id(), device_name_, now_ms(), text, "agent"};
        std::string answer;
        if (to && *to == device_name_) {
            in_.clipboard.apply_remote(text);
            answer = "put on the clipboard of " + *to + " (this device)";
        } else if (to) {
            if (!mesh_->send_to(*to, clip)) return {false, "no device named " + debug_quoted(*to) + " on this account (see list_devices)"};
            answer = "sent to " + *to;
        } else {
            in_.clipboard.apply_remote(text);
            mesh_->broadcast(clip);
            answer = "put on the clipboard of this device and every other device";
        }
        agent_writes_.record(now);
        newest_.made(clip.created_at);
        recent_.remember(clip.id);
        record(clip);
        in_.status->modify([](Status& s) { ++s.sent; });
        return {true, answer};
    }

    void local_clip(std::string text)
    {
        if (!enrollment_.token || enrollment_.paused) return;
        mesh::ClipMsg clip{new_clip_id(), device_name_, now_ms(), std::move(text), "user"};
        newest_.made(clip.created_at);
        recent_.remember(clip.id);
        record(clip);
        mesh_->broadcast(clip);
        in_.status->modify([](Status& s) { ++s.sent; });
        publish();
    }

    void received_clip(std::string from, mesh::ClipMsg clip)
    {
        if (enrollment_.paused) return;
        if (recent_.contains(clip.id)) return;  // a duplicate: silently
        recent_.remember(clip.id);
        if (!newest_.accept(clip.created_at)) {
            log::debug(log::daemon, "dropped an older clip (last writer wins)", {{"from", from}});
            return;
        }
        log::info(log::daemon, "clip received",
                  {{"from", from}, {"source", clip.source}, {"bytes", std::to_string(clip.text.size())}});
        record(clip);
        std::optional<std::string> notice;
        if (clip.source == "agent") notice = "Agent on " + from + " wrote to the clipboard at " + clock(now_ms());
        in_.clipboard.apply_remote(std::move(clip.text));
        in_.status->modify([&](Status& s) {
            ++s.received;
            if (notice) s.last_agent_clip = std::move(notice);
        });
        publish();
    }

    void record(const mesh::ClipMsg& clip) { in_.history->record({clip.text, clip.origin, clip.source, clip.created_at}); }

    void publish()
    {
        publish_peers(*in_.status, peer_table_, [&](const PublicKey& k) { return mesh_->is_connected(k); });
    }

    LoopInputs in_;
    std::string device_id_;
    state::Enrollment enrollment_;
    std::string device_name_;
    std::shared_ptr<mesh::Mesh> mesh_;
    Receiver<mesh::Incoming> incoming_;
    Sender<LoginEvent> login_tx_;
    Receiver<LoginEvent> login_rx_;
    std::shared_ptr<asio::cancellation_signal> login_abort_;
    std::optional<Reply> login_reply_;
    PeerTable peer_table_;
    NewestClip newest_;
    RecentIds recent_;
    RateLimit agent_writes_{agent_writes_per_minute};
    std::chrono::steady_clock::time_point next_refresh_;
};

}  // namespace

asio::awaitable<Result<void>> run_inner(LoopInputs in)
{
    Loop loop(std::move(in));
    co_return co_await loop.run();
}

asio::awaitable<Result<void>> run(LoopInputs in)
{
    auto status = in.status;
    auto result = co_await run_inner(std::move(in));
    if (!result) {
        auto text = "karvo stopped: " + result.error().to_string();
        log::error(log::karvo, text);
        status->modify([&](Status& s) { s.error = text; });
    }
    co_return result;
}

}  // namespace karvo::daemon
