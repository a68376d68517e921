// The sync loop: one task that owns the live state and handles one event per turn.
//
// The loop itself never waits for the network. The sign-in, the peer-list refresh and the sign-out
// run as child tasks that it owns; the sign-in and the refresh report back through queues the loop
// watches like any other source, so a coordination server that hangs delays nothing but its own
// answer.
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/utf8.hpp"
#include "daemon/daemon.hpp"
#include "daemon/logic.hpp"
#include "daemon/signin.hpp"
#include "state/state.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <random>

namespace karvo::daemon {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The answer of a peer-list refresh, tagged with the sign-in it was asked for.
struct RefreshDone {
    std::uint64_t epoch = 0;
    Result<PeerListing> listing;
};

// How long the loop's children get to end after Quit.
inline constexpr std::chrono::seconds children_grace{2};

class Loop {
public:
    explicit Loop(LoopInputs in) : in_(std::move(in)) {}

    asio::awaitable<Result<void>> run()
    {
        KARVO_CO_TRY_ASSIGN(auto key, state::secret_key(in_.dir));
        device_id_ = key.public_key().to_hex();
        KARVO_CO_TRY_ASSIGN(enrollment_, state::Enrollment::load(in_.dir));
        device_name_ = state::device_name();

        ex_ = co_await asio::this_coro::executor;
        auto [incoming_tx, incoming_rx] = channel<mesh::Incoming>(mesh::incoming_capacity);
        incoming_ = std::move(incoming_rx);
        KARVO_CO_TRY_ASSIGN(mesh_,
                            mesh::Mesh::start(in_.pool.value_or(ex_), key, std::move(incoming_tx), in_.mesh_options));
        auto [refresh_tx, refresh_rx] = channel<RefreshDone>(0);
        refresh_tx_ = std::move(refresh_tx);
        refresh_rx_ = std::move(refresh_rx);

        log::info(log::karvo, "karvo up", {{"id", device_id_}, {"device", device_name_}});
        in_.status->modify([&](Status& s) {
            s.server = enrollment_.origin();
            s.device = device_name_;
            s.paused = enrollment_.paused;
            s.agent_read = enrollment_.agent_read;
            s.agent_write = enrollment_.agent_write;
        });

        auto result = co_await turns();
        // Leaving: the children are aborted and awaited briefly, then the mesh shuts down.
        for (auto* g : {&login_group_, &refresh_group_, &logout_group_}) g->close();
        for (auto* g : {&login_group_, &refresh_group_, &logout_group_})
            if (!co_await g->wait(children_grace)) log::warn(log::daemon, "an account task did not end in time");
        mesh_->shutdown();
        if (!co_await mesh_->wait(children_grace)) log::warn(log::daemon, "the mesh did not stop in time");
        co_return result;
    }

private:
    enum Source { commands, sign_in, refresh_tick, refresh_answer, local, incoming, source_count };

    asio::awaitable<Result<void>> turns()
    {
        bell_ = std::make_shared<Bell>();
        in_.cmds.notify_with(bell_);
        in_.local.notify_with(bell_);
        incoming_.notify_with(bell_);
        refresh_rx_.notify_with(bell_);
        next_refresh_ = in_.clock.now();  // the first tick is due at once
        std::minstd_rand rng(std::random_device{}());
        for (;;) {
            retry_save_when_due();
            report_undelivered();
            bool handled = false;
            auto first = static_cast<int>(rng() % source_count);
            for (int i = 0; i < source_count && !handled; ++i) {
                auto outcome = try_source(static_cast<Source>((first + i) % source_count));
                if (!outcome) co_return std::move(outcome).error();
                if (*outcome == Turn::quit) co_return Result<void>{};
                handled = *outcome == Turn::handled;
            }
            if (handled) continue;
            auto wake = next_refresh_;
            if (save_failed_) wake = std::min(wake, next_save_retry_);
            co_await (bell_->wait() || in_.clock.sleep_until(wake));
        }
    }

    enum class Turn { idle, handled, quit };

    Result<Turn> try_source(Source source)
    {
        switch (source) {
        case commands:
            if (auto c = in_.cmds.try_receive()) return command(std::move(*c));
            if (in_.cmds.closed()) return Turn::quit;
            return Turn::idle;
        case sign_in:
            if (login_rx_)
                if (auto e = login_rx_.try_receive()) {
                    login_event(std::move(*e));
                    return Turn::handled;
                }
            return Turn::idle;
        case refresh_tick:
            if (in_.clock.now() < next_refresh_) return Turn::idle;
            next_refresh_ += in_.refresh_interval;  // late ticks are not skipped: one per turn
            start_refresh();
            return Turn::handled;
        case refresh_answer:
            if (auto done = refresh_rx_.try_receive()) {
                refresh_done(std::move(*done));
                return Turn::handled;
            }
            return Turn::idle;
        case local:
            if (auto text = in_.local.try_receive()) {
                local_clip(std::move(*text));
                return Turn::handled;
            }
            return Turn::idle;
        case incoming:
            if (auto in = incoming_.try_receive()) {
                received_clip(std::move(in->first), std::move(in->second));
                return Turn::handled;
            }
            return Turn::idle;
        default:
            return Turn::idle;
        }
    }

    // "state.json" after a change. A failure keeps the state in memory, is logged and shown, and the
    // save is tried again every few seconds; the caller passes the error on to whoever asked.
    Result<void> save()
    {
        auto path = in_.dir / "state.json";
        auto r = enrollment_.save(in_.dir);
        if (r) {
            if (save_failed_) {
                save_failed_ = false;
                log::info(log::daemon, "saved " + path.string() + " again");
                in_.status->modify([&](Status& s) {
                    if (s.error == save_error_) s.error.reset();
                });
            }
            return r;
        }
        auto e = std::move(r).error().context("could not save " + path.string());
        if (!save_failed_) log::error(log::daemon, e.to_string() + " (the change holds in memory; trying again)");
        save_failed_ = true;
        next_save_retry_ = in_.clock.now() + save_retry_interval;
        save_error_ = e.message();
        in_.status->modify([&](Status& s) { s.error = save_error_; });
        return e;
    }

    void retry_save_when_due()
    {
        if (save_failed_ && in_.clock.now() >= next_save_retry_) (void)save();
    }

    // A clip that a device of an older karvo could not take (too long once encoded) is shown, so
    // the user learns why it did not arrive there.
    void report_undelivered()
    {
        auto refused = mesh_->take_undelivered();
        if (refused.empty()) return;
        auto& last = refused.back();
        auto text = "clip not sent to " + last.peer + ": " + std::to_string(last.encoded_bytes) +
                    " bytes once encoded, more than its version of karvo takes (" + std::to_string(last.peer_limit) +
                    "); update karvo there";
        in_.status->modify([&](Status& s) { s.error = text; });
    }

    static void answer(std::optional<Reply>& reply, const Result<void>& saved, std::string ok_text = {})
    {
        if (!reply) return;
        std::move(*reply).send(saved
                                   ? Answer{true, std::move(ok_text)}
                                   : Answer{false, saved.error().message() + " (the change holds until karvo stops)"});
        reply.reset();
    }

    Result<Turn> command(Cmd c)
    {
        if (auto* p = std::get_if<cmd::Pause>(&c)) {
            enrollment_.paused = p->paused;
            in_.status->modify([&](Status& s) { s.paused = p->paused; });
            answer(p->reply, save());
        } else if (auto* a = std::get_if<cmd::AgentAccess>(&c)) {
            enrollment_.agent_read = a->read;
            enrollment_.agent_write = a->write;
            in_.status->modify([&](Status& s) {
                s.agent_read = a->read;
                s.agent_write = a->write;
            });
            answer(a->reply, save());
        } else if (auto* w = std::get_if<cmd::AgentWrite>(&c)) {
            auto reply = agent_write(w->text, w->to);
            std::move(w->reply).send(std::move(reply));
        } else if (auto* l = std::get_if<cmd::Login>(&c)) {
            login(std::move(*l));
        } else if (auto* o = std::get_if<cmd::Logout>(&c)) {
            answer(o->reply, logout());
        } else if (std::holds_alternative<cmd::Quit>(c)) {
            return Turn::quit;
        }
        return Turn::handled;
    }

    // Account work: sign-in, sign-out, the peer-list refresh.
    //
    // A device token is only ever sent to the server that issued it: a sign-in started for another
    // server replaces server and token together when it completes, and the epoch (bumped whenever
    // the token changes) lets the loop ignore a refresh answer that belongs to an older sign-in.

    void login(cmd::Login l)
    {
        std::optional<std::string> server;
        if (l.server) {
            if (auto bad = check_server_address(*l.server); !bad.empty()) {
                if (l.reply) std::move(*l.reply).send(Answer{false, bad});
                return;
            }
            server = *l.server;
        }
        // At most one sign-in: the running one is aborted, and its queue goes with it, so nothing
        // it sent before the abort can be taken for the new one's.
        login_group_.cancel();
        login_reply_ = std::move(l.reply);
        login_server_ = server;
        auto origin = server ? *server : enrollment_.origin();
        auto calls = in_.account.sign_in(origin, device_id_, device_name_);
        auto [tx, rx] = channel<LoginEvent>(login_event_capacity);
        login_rx_ = std::move(rx);
        login_rx_.notify_with(bell_);
        login_group_.spawn(ex_, daemon::login(std::move(calls), !in_.headless, in_.open_link, std::move(tx), in_.clock),
                           "sign-in");
    }

    void login_event(LoginEvent e)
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
            if (login_server_) enrollment_.server = std::exchange(login_server_, std::nullopt);
            enrollment_.token = e.text;
            new_epoch();
            (void)save();  // on failure the token holds in memory and the save is retried
            in_.status->modify([&](Status& s) {
                s.server = enrollment_.origin();
                s.login_url.reset();
                s.user.reset();
            });
            next_refresh_ = in_.clock.now();  // fetch the peer list right away
            break;
        }
    }

    // The token changed: answers of refreshes asked with the old one no longer apply.
    void new_epoch()
    {
        ++epoch_;
        refresh_group_.cancel();
        refresh_running_ = false;
        refresh_again_ = false;
    }

    // Forgets the account's devices: nobody may connect, nothing is listed.
    void drop_peers()
    {
        mesh_->set_peers({});
        peer_table_.clear();
    }

    // Signs out here at once; the server is told in the background (a failure there is only logged).
    Result<void> logout()
    {
        auto token = std::exchange(enrollment_.token, std::nullopt);
        new_epoch();
        if (token)
            logout_group_.spawn(ex_, tell_server_logout(in_.account, enrollment_.origin(), std::move(*token)),
                                "sign-out");
        auto saved = save();
        drop_peers();
        in_.status->modify([](Status& s) {
            s.user.reset();
            s.peers.clear();
            s.console_url.reset();
        });
        return saved;
    }

    static asio::awaitable<void> tell_server_logout(AccountCalls calls, std::string origin, std::string token)
    {
        auto r = co_await calls.logout(std::move(origin), std::move(token));
        if (!r) log::warn(log::daemon, "server logout failed (signed out locally anyway): " + r.error().to_string());
    }

    void start_refresh()
    {
        if (!enrollment_.token) return;
        if (refresh_running_) {
            refresh_again_ = true;  // the tick is not lost: it runs when the current one answers
            return;
        }
        refresh_running_ = true;
        refresh_group_.spawn(ex_, ask_peers(in_.account, enrollment_.origin(), *enrollment_.token, epoch_, refresh_tx_),
                             "peer-list refresh");
    }

    static asio::awaitable<void> ask_peers(AccountCalls calls, std::string origin, std::string token,
                                           std::uint64_t epoch, Sender<RefreshDone> done)
    {
        RefreshDone answer;
        answer.epoch = epoch;
        answer.listing = co_await calls.peers(std::move(origin), std::move(token));
        done.try_send(answer);  // the queue is unbounded: at most one answer per sign-in is ever in it
    }

    void refresh_done(RefreshDone done)
    {
        if (done.epoch != epoch_) return;  // asked with a token this device no longer holds
        refresh_running_ = false;
        auto& listing = done.listing;
        if (!listing) {
            auto text = "coordination server: " + listing.error().message();
            in_.status->modify([&](Status& s) { s.error = text; });
        } else if (listing->not_authorized) {
            log::warn(log::daemon, "this device was removed from the account; signed out");
            enrollment_.token.reset();
            new_epoch();
            (void)save();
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
        if (std::exchange(refresh_again_, false)) start_refresh();
    }

    Answer agent_write(const std::string& text, const std::optional<std::string>& to)
    {
        if (!enrollment_.agent_write)
            return {false, "agent write access is off on this device (turn it on with `karvo agent --write on`)"};
        if (!enrollment_.token) return {false, "this device is not signed in"};
        auto now = in_.clock.now();
        if (!agent_writes_.allows(now))
            return {false, "rate limit: at most " + std::to_string(agent_writes_.limit()) + " agent clips per minute"};

        mesh::ClipMsg clip{new_clip_id(), device_name_, in_.wall_ms(), text, "agent"};
        std::string answer;
        if (to && *to == device_name_) {
            in_.clipboard.apply_remote(text);
            answer = "put on the clipboard of " + *to + " (this device)";
        } else if (to) {
            if (!mesh_->send_to(*to, clip))
                return {false, "no device named " + debug_quoted(*to) + " on this account (see list_devices)"};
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
        mesh::ClipMsg clip{new_clip_id(), device_name_, in_.wall_ms(), std::move(text), "user"};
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
        // A clip dated further ahead than clocks plausibly drift counts as made now, so one device
        // whose clock runs fast (or a clip dated 2100) cannot make every later clip look older.
        auto at = trusted_time(clip.created_at, in_.wall_ms());
        if (!newest_.accept(at)) {
            log::info(log::daemon, "dropped an older clip (last writer wins)",
                      {{"from", from},
                       {"created_at", std::to_string(clip.created_at)},
                       {"newest_at", std::to_string(newest_.newest_at())}});
            return;
        }
        if (at != clip.created_at)
            log::info(log::daemon, "a clip dated ahead of this device's clock counts as made now",
                      {{"from", from}, {"created_at", std::to_string(clip.created_at)}, {"now", std::to_string(at)}});
        log::info(log::daemon, "clip received",
                  {{"from", from}, {"source", clip.source}, {"bytes", std::to_string(clip.text.size())}});
        record(clip);
        std::optional<std::string> notice;
        if (clip.source == "agent") notice = "Agent on " + from + " wrote to the clipboard at " + clock(in_.wall_ms());
        in_.clipboard.apply_remote(std::move(clip.text));
        in_.status->modify([&](Status& s) {
            ++s.received;
            if (notice) s.last_agent_clip = std::move(notice);
        });
        publish();
    }

    void record(const mesh::ClipMsg& clip)
    {
        in_.history->record({clip.text, clip.origin, clip.source, clip.created_at});
    }

    void publish()
    {
        publish_peers(*in_.status, peer_table_, [&](const PublicKey& k) { return mesh_->is_connected(k); });
    }

    LoopInputs in_;
    asio::any_io_executor ex_;
    std::shared_ptr<Bell> bell_;
    std::string device_id_;
    state::Enrollment enrollment_;
    std::string device_name_;
    std::shared_ptr<mesh::Mesh> mesh_;
    Receiver<mesh::Incoming> incoming_;

    TaskGroup login_group_, refresh_group_, logout_group_;
    Receiver<LoginEvent> login_rx_;  // the running sign-in's events
    std::optional<Reply> login_reply_;
    std::optional<std::string> login_server_;  // the server the running sign-in was started for
    Sender<RefreshDone> refresh_tx_;
    Receiver<RefreshDone> refresh_rx_;
    std::uint64_t epoch_ = 0;
    bool refresh_running_ = false, refresh_again_ = false;
    Clock::time_point next_refresh_;

    bool save_failed_ = false;
    std::string save_error_;
    Clock::time_point next_save_retry_;

    PeerTable peer_table_;
    NewestClip newest_;
    RecentIds recent_;
    RateLimit agent_writes_{agent_writes_per_minute};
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
