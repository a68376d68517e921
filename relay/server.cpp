/*
 * Runs the relay: it accepts TCP links, wraps each in TLS and a framing layer, and has the device
 * sign in by answering a random challenge before a timer runs out. A signed-in Session goes into a
 * table keyed by its public key. Its reader forwards send frames into the receiving session's fair
 * queue and rings that session's bell, and that session's writer drains control frames first, then
 * queued packets, in batches. A UDP socket on the same port answers probes from signed-in devices,
 * checked against each session's probe secret. Links not signed in yet sit in an oldest-first
 * list, capped overall and per address. Every coroutine runs in one task group, so stop() and
 * wait() can close links and cancel whatever still runs.
 */
#include "relay/server.hpp"

#include "relay/client.hpp"
#include "relay/limits.hpp"
#include "relay/log.hpp"
#include "relay/proto.hpp"
#include "relay/tls.hpp"

#include "base/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <map>
#include <mutex>

namespace karvo::relay {

namespace {

using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

// as_tuple makes each awaited operation yield (error, result) instead of throwing, so cancellation
// and failure come back as values the loops inspect.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// This is a soft threshold: write_loop stops pulling packets once the batch reaches it, but the
// last frame appended may carry it past 64 KiB.
constexpr std::size_t write_batch = 64 * 1024;  // bytes handed to TLS at once
// The check counts the new frame's header as well, so a device that pings faster than it reads has
// its pongs dropped instead of growing memory.
constexpr std::size_t control_cap = 64 * 1024;  // pongs and notices waiting for one device
constexpr auto close_grace = std::chrono::seconds(2);  // for the last frames to leave before the socket closes

std::string addr_text(const tcp::endpoint& ep)
{
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// The division truncates: 1500 ms prints as "1 s".
std::string seconds_text(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000) + " s"; }

// The wait's error is taken as a tuple and ignored, so a cancelled timer just ends the sleep
// early; callers check state after it returns.
asio::awaitable<void> sleep(Strand strand, std::chrono::milliseconds d)
{
    asio::steady_timer t(strand);
    t.expires_after(d);
    co_await t.async_wait(use_tuple);
}

// One device's link.
struct Session : std::enable_shared_from_this<Session> {
    // addr and ip come from the TLS stream's remote endpoint, and the bucket and queue take their
    // rate, burst and caps from the limits.
    Session(Strand s, std::unique_ptr<FramedLink> l, const Limits& lim, std::weak_ptr<TaskGroup> t)
        : strand(std::move(s)), link(std::move(l)), addr(addr_text(link->tls().remote())),
          ip(link->tls().remote().address()), bucket(lim.rate, static_cast<double>(lim.burst), Clock::now()),
          queue(lim.queue_per_sender, lim.queue_total), tasks(std::move(t))
    {
    }

    // The same strand runs run_session, write_loop, idle_watch and close_after_grace for this
    // link, so their steps never overlap.
    Strand strand;
    std::unique_ptr<FramedLink> link;
    std::string addr;
    // The address alone, without the port, is the key into the server's pending_by_ip counts.
    asio::ip::address ip;
    PublicKey key;               // set once signed in, before the session is in the table
    ProbeSecret probe_secret{};  // likewise
    Clock::time_point opened = Clock::now();
    TokenBucket bucket;          // the reader's alone
    // Steady-clock milliseconds of the last frame read, set at sign-in and on every frame;
    // idle_watch compares it with now_ms().
    std::atomic<std::int64_t> last_rx{0};

    // Guards queue, control and closing: forward, run from other sessions' readers, pushes into
    // this session's queue under it.
    std::mutex m;  // what other sessions' readers touch
    FairQueue queue;
    // write_loop swaps this buffer out whole, so these frames lead each batch.
    std::vector<std::uint8_t> control;  // encoded frames that go before forwarded packets
    // Set once, by shut. From then on queue_control and forward add nothing, and write_loop exits
    // once what is left has been written.
    std::optional<std::string> closing;
    // Rung when control or queue gains data. shut closes it so a waiting write_loop wakes and sees
    // closing.
    Bell bell;
    std::weak_ptr<TaskGroup> tasks;  // the server's

    // While not signed in: its place among the server's pending links (under the server's lock).
    bool pending = false;
    // std::list iterators stay valid when other elements are erased, so this one stays usable
    // until unpend_locked removes its own entry; it is meaningful only while pending is true.
    std::list<std::pair<std::weak_ptr<Session>, asio::ip::address>>::iterator pending_at;
    // accept_loop sets this before closing the socket. The failed sign-in then reaches
    // run_session, which reads it to pick the refusal reason.
    std::atomic<bool> crowded_out{false};  // closed before signing in, to make room for a newer link

    // Queues a frame of our own; false when too many are waiting.
    bool queue_control(FrameType type, std::span<const std::uint8_t> payload)
    {
        {
            std::lock_guard lock(m);
            // closing is checked first so nothing follows the close frame. Example: with 65,000
            // bytes queued, a 600-byte ping payload plus its header exceeds 65,536, so the pong is
            // refused.
            if (closing || control.size() + frame_header_size + payload.size() > control_cap) return false;
            append_frame(control, type, payload);
        }
        // The bell is rung after the lock is released, so the woken writer can take the lock at
        // once.
        bell.ring();
        return true;
    }

    // Ends the link: a close frame with `why` goes out after what is already queued for the device,
    // and the socket closes once it has, or after a short grace. The first reason wins.
    void shut(std::string why)
    {
        {
            std::lock_guard lock(m);
            // The first reason wins: later calls return here without adding a second close frame.
            if (closing) return;
            // Only the frame's copy is cut to max_close_reason; closing keeps the full text for
            // the log.
            auto text = why.substr(0, max_close_reason);
            append_frame(control, FrameType::close, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
            closing = std::move(why);
        }
        // Closing the bell wakes write_loop even when no packet is waiting, so it sends the final
        // batch with the close frame and then ends.
        bell.close();
        // The grace timer closes the socket even when the writer is stuck on a device that is not
        // reading. No timer is started once the server's task group is gone.
        if (auto t = tasks.lock()) t->spawn(strand, close_after_grace(shared_from_this()), "relay link close");
    }

    std::string reason()
    {
        std::lock_guard lock(m);
        // "closed" is the answer when shut was never called.
        return closing.value_or("closed");
    }

    // The shared_ptr keeps the session alive until the timer fires, whatever else has let go of
    // it.
    static asio::awaitable<void> close_after_grace(std::shared_ptr<Session> s)
    {
        co_await sleep(s->strand, std::chrono::duration_cast<std::chrono::milliseconds>(close_grace));
        s->link->tls().close();
    }

    // The value is on the steady clock's own epoch, so it is only useful for differences such as
    // the idle check.
    static std::int64_t now_ms()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    }
};

}  // namespace

// Server state shared by every coroutine. by_key, all, pending and pending_by_ip are guarded by m,
// the two log limiters by log_m, and the counters are atomics. The acceptor, the UDP socket and
// each timer run on a strand of their own.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    // Each of the acceptor, the UDP socket and the two timers gets its own strand, so the four
    // loops run independently of each other.
    Impl(asio::any_io_executor e, ServerConfig c, std::shared_ptr<Credentials> cr)
        : ex(e), config(std::move(c)), creds(std::move(cr)), acceptor(asio::make_strand(e)), udp_sock(asio::make_strand(e)),
          stats_timer(asio::make_strand(e)), log_timer(asio::make_strand(e)),
          refusals(config.limits.log_burst, config.limits.log_interval, Clock::now()),
          accept_failures(config.limits.log_burst, config.limits.log_interval, Clock::now())
    {
    }

    asio::any_io_executor ex;
    ServerConfig config;
    std::shared_ptr<Credentials> creds;
    tcp::acceptor acceptor;
    udp::socket udp_sock;
    asio::steady_timer stats_timer, log_timer;
    Stats stats;
    // Raised in accept_loop just before a Session is built, and lowered by refuse_link or at the
    // end of run_session.
    std::atomic<std::size_t> connections{0};  // TCP links, signed in or not
    // Each loop checks this after every wake, so it exits on stop even when the wake carried no
    // error.
    std::atomic<bool> stopped{false};
    // Every coroutine of the server; stop() cancels them.
    std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();

    std::mutex m;
    // At most one session per key: a newer sign-in takes the slot, and the older session is shut.
    std::map<PublicKey, std::shared_ptr<Session>> by_key;
    // Weak pointers keep ended sessions from being held alive; expired entries are dropped on each
    // accept.
    std::vector<std::weak_ptr<Session>> all;  // for stop(); pruned as sessions end
    std::list<std::pair<std::weak_ptr<Session>, asio::ip::address>> pending;  // not signed in yet, oldest first
    // Each entry counts that address's links in pending, and an entry is erased when its count
    // reaches zero.
    std::map<asio::ip::address, std::size_t> pending_by_ip;

    // This is separate from m, so logging refusals never waits on the session table.
    std::mutex log_m;
    LogLimiter refusals, accept_failures;

    // Takes a link off the pending list (it signed in or ended). Call with `m` held.
    void unpend_locked(Session& s)
    {
        // The call is idempotent: once pending is false, a second call returns here.
        if (!s.pending) return;
        s.pending = false;
        unpend_locked(s.pending_at);
    }
    // This overload takes an iterator so that entries whose session has already expired can be
    // removed. Example: an address with 2 pending links drops to 1; at the next call its entry is
    // erased.
    void unpend_locked(std::list<std::pair<std::weak_ptr<Session>, asio::ip::address>>::iterator at)
    {
        if (auto it = pending_by_ip.find(at->second); it != pending_by_ip.end() && --it->second == 0)
            pending_by_ip.erase(it);
        pending.erase(at);
    }

    const Limits& limits() const { return config.limits; }

    // The caller gets its own shared_ptr, so it can use the session after the lock is released
    // even if the session leaves the table meanwhile.
    std::shared_ptr<Session> find(const PublicKey& k)
    {
        std::lock_guard lock(m);
        auto it = by_key.find(k);
        return it == by_key.end() ? nullptr : it->second;
    }
};

namespace {

using Impl = Server::Impl;

// TLS, challenge, signature: the device's key, or why the link is refused.
asio::awaitable<Result<PublicKey>> authenticate(std::shared_ptr<Impl> srv, std::shared_ptr<Session> s)
{
    // The handshake completes first because the binding below reads the relay id and the exporter
    // from this TLS session.
    auto hs = co_await s->link->tls().handshake();
    if (!hs) co_return std::move(hs).error();
    std::array<std::uint8_t, nonce_size> nonce{};
    // A fresh random nonce is sent on each link, and check_auth receives it as part of the
    // binding.
    random_bytes(nonce);
    auto challenge = encode_challenge(nonce);
    auto sent = co_await s->link->write_frame(FrameType::challenge, challenge);
    if (!sent) co_return std::move(sent).error();
    auto f = co_await s->link->read_frame();
    if (!f) co_return std::move(f).error();
    // Any frame other than auth at this point ends the sign-in with an error.
    if (f->type != FrameType::auth)
        co_return Error::msg("expected an auth frame, got " + std::string(frame_type_name(f->type)));
    AuthBinding b;
    b.nonce = nonce;
    KARVO_CO_TRY_ASSIGN(b.relay_id, s->link->tls().relay_id(true));
    KARVO_CO_TRY_ASSIGN(b.exporter, s->link->tls().exporter());
    // The sign-in is checked against the wall clock, not the steady clock, and the window sets how
    // far its time may differ.
    auto window = static_cast<std::uint64_t>(srv->limits().auth_window.count());
    co_return check_auth(b, f->payload, wall_clock_ms(), window);
}

asio::awaitable<Result<PublicKey>> authenticate_in_time(std::shared_ptr<Impl> srv, std::shared_ptr<Session> s)
{
    asio::steady_timer timer(s->strand);
    timer.expires_after(srv->limits().auth_timeout);
    // The || operator races the two; whichever finishes first cancels the other. The timer covers
    // the TLS handshake as well as the challenge.
    auto outcome = co_await (authenticate(srv, s) || timer.async_wait(asio::use_awaitable));
    // Index 1 means the timer finished first.
    if (outcome.index() == 1) co_return Error::msg("no sign-in within " + seconds_text(srv->limits().auth_timeout));
    co_return std::get<0>(std::move(outcome));
}

// The writer of one link. It sends queued control frames and then forwarded packets in batches
// until the link is closing and nothing is left, or a write fails.
asio::awaitable<void> write_loop(std::shared_ptr<Session> s)
{
    std::vector<std::uint8_t> batch;
    for (;;) {
        bool closing;
        batch.clear();
        {
            std::lock_guard lock(s->m);
            // batch is empty after clear(), so the swap takes all pending control frames and
            // leaves control empty for new ones.
            batch.swap(s->control);
            while (batch.size() < write_batch) {
                auto p = s->queue.pop();
                if (!p) break;
                append_keyed_frame(batch, FrameType::deliver, p->from, p->bytes);
            }
            // closing is read under the same lock as the drain, so when it is true the batch holds
            // everything queued before it was set, including the close frame.
            closing = s->closing.has_value();
        }
        if (batch.empty()) {
            // The loop ends only once closing is set and nothing remains, so the close frame has
            // already been written.
            if (closing) break;
            co_await s->bell.wait();
            continue;
        }
        auto r = co_await s->link->write(batch);
        if (!r) break;
    }
    // The socket is closed both on a clean end and after a failed write.
    s->link->tls().close();
}

// Shuts a link that has sent no frame for idle_timeout. It checks every quarter of that time, but
// never more often than every 50 ms.
asio::awaitable<void> idle_watch(std::shared_ptr<Impl> srv, std::shared_ptr<Session> s)
{
    auto idle = srv->limits().idle_timeout;
    // Example: with a 60 s idle timeout, step is 15 s, so a silent link is shut between 60 and 75
    // s after its last frame.
    auto step = std::max(std::chrono::milliseconds(50), idle / 4);
    for (;;) {
        co_await sleep(s->strand, step);
        // Stops once the link is closed or closing, so a finished session does not keep a timer
        // running.
        if (s->link->tls().closed()) co_return;
        {
            std::lock_guard lock(s->m);
            if (s->closing) co_return;
        }
        if (Session::now_ms() - s->last_rx.load() > idle.count()) {
            s->shut("idle for " + seconds_text(idle));
            co_return;
        }
    }
}

// Handles one send frame: the payload is a destination key followed by packet bytes. Unparseable
// or empty packets are dropped without a count.
void forward(Impl& srv, Session& from, std::span<const std::uint8_t> payload)
{
    auto k = split_keyed(payload);
    if (!k || k->bytes.empty()) return;
    // The sender's bucket is charged before the destination is looked up, so sends to absent
    // devices cost as much as delivered ones.
    if (!from.bucket.take(FairQueue::cost(k->bytes.size()), Clock::now())) {
        ++srv.stats.dropped_rate;
        return;
    }
    // A send addressed to the sender's own key is answered as not connected.
    auto to = k->key == from.key ? nullptr : srv.find(k->key);
    if (!to) {
        ++srv.stats.not_connected;
        // The missing key goes back to the sender; if its control buffer is full, the notice is
        // dropped.
        from.queue_control(FrameType::not_connected, k->key.bytes);
        return;
    }
    FairQueue::PushResult r;
    {
        std::lock_guard lock(to->m);
        // Nothing is queued for a receiver that is closing, and no drop is counted.
        if (to->closing) return;
        // The bytes are copied because the payload belongs to the reader's frame.
        r = to->queue.push(from.key, std::vector<std::uint8_t>(k->bytes.begin(), k->bytes.end()));
    }
    // Packets the queue dropped to make room for this one count as queue drops too.
    srv.stats.dropped_queue += r.evicted;
    if (!r.queued) {
        ++srv.stats.dropped_queue;
        return;
    }
    ++srv.stats.packets;
    srv.stats.bytes += k->bytes.size();
    // The receiver's writer is woken only when a packet was actually queued.
    to->bell.ring();
}

// Frames of a signed-in device until the link ends; why it ended.
asio::awaitable<std::string> read_loop(std::shared_ptr<Impl> srv, std::shared_ptr<Session> s)
{
    for (;;) {
        auto f = co_await s->link->read_frame();
        if (!f) {
            // A broken frame (over the cap, unknown type) is the device's fault: say so and close.
            co_return f.error().to_string();
        }
        // Every frame counts as activity, pongs included.
        s->last_rx = Session::now_ms();
        switch (f->type) {
        case FrameType::send: forward(*srv, *s, f->payload); break;
        // A ping's payload comes back unchanged as a pong, unless the control buffer is full.
        case FrameType::ping: s->queue_control(FrameType::pong, f->payload); break;
        case FrameType::pong: break;
        case FrameType::close: co_return "closed by the device";
        // Any other type, such as challenge or auth after sign-in, ends the link.
        default: co_return "unexpected " + std::string(frame_type_name(f->type)) + " frame";
        }
    }
}

// Every refusal is counted, but it is logged one by one only while the limiter admits it; the rest
// are summed up by log_loop.
void refuse(Impl& srv, const std::string& addr, const std::string& why)
{
    ++srv.stats.refused;
    bool write;
    {
        std::lock_guard lock(srv.log_m);
        write = srv.refusals.admit(why, Clock::now());
    }
    if (write) log::warn(relay_log, "refused", {{"addr", addr}, {"reason", why}});
}

// Sends a close frame with `why` (best effort, bounded: the device may not be reading) and closes.
asio::awaitable<void> refuse_link(std::shared_ptr<Impl> srv, std::shared_ptr<Session> s, std::string why)
{
    refuse(*srv, s->addr, why);
    auto text = why.substr(0, max_close_reason);
    std::vector<std::uint8_t> close_frame;
    append_frame(close_frame, FrameType::close, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    asio::steady_timer t(s->strand);
    t.expires_after(close_grace);
    // Whichever finishes first, the write or the grace timer, lets the close go ahead.
    co_await (s->link->write(close_frame) || t.async_wait(asio::use_awaitable));
    s->link->tls().close();
    // This balances the increment made in accept_loop for a link that never signed in.
    --srv->connections;
}

// Lifecycle of one link: sign-in, the cap check, entering the table, serving frames until the link
// ends, and cleanup.
asio::awaitable<void> run_session(std::shared_ptr<Impl> srv, std::shared_ptr<Session> s)
{
    auto key = co_await authenticate_in_time(srv, s);
    bool full = false;
    {
        std::lock_guard lock(srv->m);
        // The link leaves the pending list whether the sign-in succeeded or not.
        srv->unpend_locked(*s);
        // Only signed-in devices count toward the cap; a device replacing its own link does not add one.
        if (key) full = !srv->by_key.contains(*key) && srv->by_key.size() >= srv->limits().max_sessions;
    }
    // Example: with max_sessions 4096 and 4096 signed in, a new key is refused, while a key
    // already in the table goes on to replace its old session.
    if (!key || full) {
        // crowded_out is checked first: closing the socket makes the sign-in fail with a socket
        // error, which would hide the real cause.
        std::string why = s->crowded_out ? "closed to make room for newer links"
                          : key          ? "the relay is at its cap of " + std::to_string(srv->limits().max_sessions) + " sessions"
                                         : key.error().to_string();
        co_await refuse_link(srv, s, std::move(why));
        co_return;
    }
    // key and probe_secret are set before the session enters by_key, so find() callers on other
    // threads never see them unset.
    s->key = *key;
    random_bytes(s->probe_secret);
    s->last_rx = Session::now_ms();
    Welcome w;
    w.probe_secret = s->probe_secret;
    w.frame_cap = static_cast<std::uint16_t>(srv->limits().frame_cap);
    // The timeout is sent in whole seconds, clamped to 16 bits: 60000 ms becomes 60, and anything
    // above 65535 s is sent as 65535.
    w.idle_timeout_s = static_cast<std::uint16_t>(std::min<long long>(srv->limits().idle_timeout.count() / 1000, 0xFFFF));
    // It is queued before the writer starts, so the welcome is the first frame the device gets.
    s->queue_control(FrameType::welcome, encode_welcome(w));

    std::shared_ptr<Session> older;
    {
        std::lock_guard lock(srv->m);
        // operator[] creates an empty slot or returns the old one; the old session is shut after
        // the lock is released.
        auto& slot = srv->by_key[s->key];
        older = std::move(slot);
        slot = s;
    }
    ++srv->stats.signed_in;
    auto id = key_prefix(s->key);
    if (older) {
        log::info(relay_log, "session replaced", {{"id", id}, {"addr", older->addr}, {"by", s->addr}});
        older->shut("replaced by a newer link of the same device");
    }
    log::info(relay_log, "session open", {{"id", id}, {"addr", s->addr}});

    // The writer and idle watch start only after the session is in the table; the reader runs
    // inline on this coroutine.
    srv->tasks->spawn(s->strand, write_loop(s), "relay writer");
    srv->tasks->spawn(s->strand, idle_watch(srv, s), "relay idle watch");
    auto why = co_await read_loop(srv, s);

    {
        std::lock_guard lock(srv->m);
        auto it = srv->by_key.find(s->key);
        // Only an entry that still points to this session is erased: a replacement may already
        // hold the slot.
        if (it != srv->by_key.end() && it->second == s) srv->by_key.erase(it);
    }
    s->shut(why);
    why = s->reason();  // the first reason: a replacement or time-out closes the socket under the reader
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s->opened).count();
    // Broken or unexpected frames from the device are logged as warnings, found by their message
    // text; other endings are logged as info.
    if (why.find("over the cap") != std::string::npos || why.starts_with("unknown frame") || why.starts_with("unexpected"))
        log::warn(relay_log, "session closed", {{"id", id}, {"addr", s->addr}, {"reason", why}, {"secs", std::to_string(secs)}});
    else
        log::info(relay_log, "session closed", {{"id", id}, {"addr", s->addr}, {"reason", why}, {"secs", std::to_string(secs)}});
    // This balances the increment made in accept_loop.
    --srv->connections;
}

// Accepts links until the acceptor closes. It applies the per-address and total caps on links not
// signed in yet, and spawns run_session for each accepted one.
asio::awaitable<void> accept_loop(std::shared_ptr<Impl> srv)
{
    for (;;) {
        // Each link gets a new strand; the socket is created on it, and its session's coroutines
        // run there.
        auto conn_strand = asio::make_strand(srv->ex);
        auto [ec, sock] = co_await srv->acceptor.async_accept(conn_strand, use_tuple);
        if (srv->stopped) co_return;
        if (ec) {
            // These two errors mean stop() closed the acceptor.
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            // Out of descriptors and the like: wait a little rather than spin.
            bool write;
            {
                std::lock_guard lock(srv->log_m);
                write = srv->accept_failures.admit(ec.message(), Clock::now());
            }
            if (write) log::warn(relay_log, "accept failed", {{"error", ec.message()}});
            Strand pause(srv->acceptor.get_executor());
            // The pause runs on the acceptor's own strand, which the loop already runs on.
            co_await sleep(pause, std::chrono::milliseconds(100));
            continue;
        }
        ++srv->stats.links;
        boost::system::error_code pe;
        auto peer = sock.remote_endpoint(pe);
        // A peer that is already gone is dropped, but it still counts in links.
        if (pe) continue;  // gone already
        std::string addr = addr_text(peer);
        {
            std::lock_guard lock(srv->m);
            auto it = srv->pending_by_ip.find(peer.address());
            // Refused before any TLS work, and connections is not raised for it.
            if (it != srv->pending_by_ip.end() && it->second >= srv->limits().max_pending_per_address) {
                refuse(*srv, addr, "too many links from this address are not signed in");
                sock.close(pe);
                continue;
            }
        }
        auto session = srv->creds->new_session();
        if (!session) {
            refuse(*srv, addr, session.error().to_string());
            continue;
        }
        ++srv->connections;
        auto tls = std::make_unique<TlsStream>(std::move(sock), *session);
        auto s = std::make_shared<Session>(conn_strand, std::make_unique<FramedLink>(std::move(tls), srv->limits().frame_cap),
                                           srv->limits(), srv->tasks);
        std::shared_ptr<Session> crowded;
        {
            std::lock_guard lock(srv->m);
            // Expired entries are pruned here, at each accept, so all stays bounded by the number
            // of live sessions.
            std::erase_if(srv->all, [](auto& w) { return w.expired(); });
            srv->all.push_back(s);
            // The oldest link not signed in gives way: it has had the longest time to do so.
            while (srv->pending.size() >= srv->limits().max_pending && !crowded) {
                crowded = srv->pending.front().first.lock();
                if (crowded) srv->unpend_locked(*crowded);
                else srv->unpend_locked(srv->pending.begin());  // a task that was cancelled
            }
            s->pending = true;
            s->pending_at = srv->pending.insert(srv->pending.end(), {s, s->ip});
            ++srv->pending_by_ip[s->ip];
        }
        if (crowded) {
            ++srv->stats.crowded_out;
            crowded->crowded_out = true;
            // The close runs on the crowded link's strand so it does not overlap that session's
            // coroutines.
            asio::post(crowded->strand, [crowded] { crowded->link->tls().close(); });
        }
        srv->tasks->spawn(conn_strand, run_session(srv, s), "relay session");
    }
}

// Answers UDP probes: a probe names a device key, and the answer carries the address the datagram
// came from. It is signed with that session's probe secret.
asio::awaitable<void> probe_loop(std::shared_ptr<Impl> srv)
{
    std::array<std::uint8_t, 2048> buf{};
    for (;;) {
        udp::endpoint from;
        auto into = asio::buffer(buf);
        auto [ec, n] = co_await srv->udp_sock.async_receive_from(into, from, use_tuple);
        if (srv->stopped) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            continue;  // ICMP errors from earlier answers and the like
        }
        std::span<const std::uint8_t> d(buf.data(), n);
        auto probe = parse_probe(d);
        std::shared_ptr<Session> s = probe ? srv->find(probe->device) : nullptr;
        // Datagrams that do not parse, name no signed-in device, or fail that device's check are
        // counted and logged only at debug level.
        if (!s || !check_probe(d, s->probe_secret)) {
            ++srv->stats.datagrams_ignored;
            log::debug(relay_log, "datagram ignored", {{"from", addr_text(tcp::endpoint(from.address(), from.port()))},
                                                       {"bytes", std::to_string(n)}});
            continue;
        }
        auto answer = encode_answer(probe->nonce, observed_from(from), s->probe_secret);
        boost::system::error_code se;
        // The socket is non-blocking, so this synchronous send never stalls the loop; a failed
        // send is simply not counted.
        srv->udp_sock.send_to(asio::buffer(answer), from, 0, se);
        if (!se) ++srv->stats.probes_answered;
    }
}

// Logs the load every stats_interval. Packets and bytes are shown as the change since the last log
// line, the other counters as totals since start.
asio::awaitable<void> stats_loop(std::shared_ptr<Impl> srv)
{
    std::uint64_t last_packets = 0, last_bytes = 0;
    for (;;) {
        srv->stats_timer.expires_after(srv->limits().stats_interval);
        auto [ec] = co_await srv->stats_timer.async_wait(use_tuple);
        if (ec || srv->stopped) co_return;
        std::size_t signed_in;
        {
            std::lock_guard lock(srv->m);
            signed_in = srv->by_key.size();
        }
        auto& st = srv->stats;
        std::uint64_t p = st.packets, b = st.bytes;
        log::info(relay_log, "load",
                  {{"sessions", std::to_string(signed_in)},
                   {"links", std::to_string(srv->connections.load())},
                   {"crowded_out", std::to_string(st.crowded_out.load())},
                   {"packets", std::to_string(p - last_packets)},
                   {"bytes", std::to_string(b - last_bytes)},
                   {"dropped_rate", std::to_string(st.dropped_rate.load())},
                   {"dropped_queue", std::to_string(st.dropped_queue.load())},
                   {"not_connected", std::to_string(st.not_connected.load())},
                   {"refused", std::to_string(st.refused.load())},
                   {"probes", std::to_string(st.probes_answered.load())}});
        last_packets = p;
        last_bytes = b;
    }
}

// Sums up the refusals each interval held back.
asio::awaitable<void> log_loop(std::shared_ptr<Impl> srv)
{
    // Whole seconds, for the message text only.
    auto interval = std::chrono::duration_cast<std::chrono::seconds>(srv->limits().log_interval);
    for (;;) {
        srv->log_timer.expires_after(srv->limits().log_interval);
        auto [ec] = co_await srv->log_timer.async_wait(use_tuple);
        if (ec || srv->stopped) co_return;
        std::optional<LogLimiter::Summary> refused, failed;
        {
            std::lock_guard lock(srv->log_m);
            // roll yields a summary only for an interval that had something to report.
            refused = srv->refusals.roll(Clock::now());
            failed = srv->accept_failures.roll(Clock::now());
        }
        auto last = " in the last " + std::to_string(interval.count()) + " s";
        if (refused)
            log::warn(relay_log, "refused " + std::to_string(refused->total) + " links" + last,
                      {{"reasons", refused->to_string()}, {"not_logged", std::to_string(refused->held_back)}});
        if (failed)
            log::warn(relay_log, "accept failed " + std::to_string(failed->total) + " times" + last,
                      {{"errors", failed->to_string()}, {"not_logged", std::to_string(failed->held_back)}});
    }
}

}  // namespace

Result<std::shared_ptr<Server>> Server::start(asio::any_io_executor ex, ServerConfig config,
                                              std::shared_ptr<Credentials> credentials)
{
    // The frame must hold a key plus at least one byte, and its size must fit the 16-bit field
    // sent in the welcome.
    if (config.limits.frame_cap < key_size + 1 || config.limits.frame_cap > 0xFFFF)
        return Error::msg("the frame cap must be from " + std::to_string(key_size + 1) + " to 65535 bytes");
    auto impl = std::make_shared<Impl>(ex, std::move(config), std::move(credentials));
    tcp::endpoint where(impl->config.address, impl->config.port);
    boost::system::error_code ec;
    auto& a = impl->acceptor;
    a.open(where.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    // Turning v6_only off lets an IPv6 listener accept IPv4 links too.
    if (!ec && where.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.bind(where, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::from_code(ec).context("cannot listen on TCP " + addr_text(where));
    // The port is read back after bind, so a configured 0 becomes the real port, and UDP binds
    // that same port.
    auto port = a.local_endpoint().port();

    udp::endpoint uwhere(impl->config.address, port);
    impl->udp_sock.open(uwhere.protocol(), ec);
    if (!ec && uwhere.address().is_v6()) impl->udp_sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) impl->udp_sock.bind(uwhere, ec);
    // Non-blocking mode is what keeps probe_loop's synchronous send_to from blocking.
    if (!ec) impl->udp_sock.non_blocking(true, ec);
    if (ec) return Error::from_code(ec).context("cannot bind UDP " + addr_text(where));
    impl->config.port = port;

    // Each loop runs on the strand of the object it drives.
    impl->tasks->spawn(impl->acceptor.get_executor(), accept_loop(impl), "relay accept loop");
    impl->tasks->spawn(impl->udp_sock.get_executor(), probe_loop(impl), "relay probe loop");
    impl->tasks->spawn(impl->stats_timer.get_executor(), stats_loop(impl), "relay load log");
    impl->tasks->spawn(impl->log_timer.get_executor(), log_loop(impl), "relay log summary");
    return std::shared_ptr<Server>(new Server(std::move(impl)));
}

// Destroying the Server stops it; stop() returns at once if it has already run.
Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->config.port; }

std::size_t Server::sessions() const
{
    std::lock_guard lock(impl_->m);
    return impl_->by_key.size();
}

const Stats& Server::stats() const { return impl_->stats; }

void Server::stop()
{
    // exchange makes only the first caller do the work.
    if (impl_->stopped.exchange(true)) return;
    // Each close or cancel is posted to the strand that owns the object, so it does not overlap
    // that object's loop.
    asio::post(impl_->acceptor.get_executor(), [i = impl_] {
        boost::system::error_code ec;
        i->acceptor.close(ec);
    });
    asio::post(impl_->udp_sock.get_executor(), [i = impl_] {
        boost::system::error_code ec;
        i->udp_sock.close(ec);
    });
    asio::post(impl_->stats_timer.get_executor(), [i = impl_] { i->stats_timer.cancel(); });
    asio::post(impl_->log_timer.get_executor(), [i = impl_] { i->log_timer.cancel(); });
    // Live sessions are copied out under the lock and shut after it is released, since shut takes
    // each session's own lock and spawns tasks.
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(impl_->m);
        for (auto& w : impl_->all)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) {
        s->shut("the relay is shutting down");
        asio::post(s->strand, [s] { s->link->tls().close(); });
    }
}

// Example: with a 5 s limit, tasks first get up to 2 s to end on their own; then the group is
// closed and gets up to the remaining 3 s.
asio::awaitable<bool> Server::wait(std::chrono::steady_clock::duration limit)
{
    // The close frames get a moment to leave; what still runs then is cancelled.
    auto tasks = impl_->tasks;
    auto until = Clock::now() + limit;
    if (co_await tasks->wait(std::min<Clock::duration>(limit, close_grace))) co_return true;
    tasks->close();
    co_return co_await tasks->wait(std::max<Clock::duration>(until - Clock::now(), Clock::duration::zero()));
}

}  // namespace karvo::relay
