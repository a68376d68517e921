/*
 * Keeps a device's signed-in link to its relay. Client::connect opens TLS and answers the relay's
 * challenge under a deadline, then spawns three tasks on one strand: a reader that turns deliver
 * and not_connected frames into events, a writer that flushes frames queued by send and by pong
 * replies, and a keep-alive that pings and ends the link after three silent periods. Impl holds
 * their shared state: the outgoing bytes and the end reason under one mutex, the bell that wakes
 * the writer, and the last receive time. Whichever task fails first records its reason through
 * end(), which closes the stream so the others stop.
 */
#include "relay/client.hpp"

#include "base/task_group.hpp"
#include "relay/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

namespace karvo::relay {

using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;

// Milliseconds since the Unix epoch, clamped to 0 when the clock reads earlier; open_link passes
// it to sign_in as the timestamp.
std::uint64_t wall_clock_ms()
{
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Observed observed_from(const udp::endpoint& ep)
{
    Observed o;
    auto a = ep.address();
    if (a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped())) {
        auto b = a.is_v4() ? a.to_v4().to_bytes() : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes();
        std::copy(b.begin(), b.end(), o.addr.begin());
    } else {
        o.v6 = true;
        auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), o.addr.begin());
    }
    o.port = ep.port();
    return o;
}

// Inverse of observed_from: a v4 Observed reads only the first four bytes of addr.
udp::endpoint endpoint_from(const Observed& o)
{
    if (o.v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy(o.addr.begin(), o.addr.end(), b.begin());
        return {asio::ip::address_v6(b), o.port};
    }
    asio::ip::address_v4::bytes_type b;
    std::copy_n(o.addr.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), o.port};
}

// Ties the signature to this TLS session: the relay id and exporter come from the stream, the
// nonce from the challenge; either stream value failing stops the sign-in.
Result<AuthBinding> device_binding(const TlsStream& tls, const std::array<std::uint8_t, nonce_size>& nonce)
{
    AuthBinding b;
    KARVO_TRY_ASSIGN(b.relay_id, tls.relay_id(false));
    KARVO_TRY_ASSIGN(b.exporter, tls.exporter());
    b.nonce = nonce;
    return b;
}

// Runs in a fixed order: read the challenge, answer with an auth frame signed over the binding and
// timestamp, then read the welcome. A close frame at either read turns its payload text into the
// error; any other unexpected frame type fails without reading further.
asio::awaitable<Result<Welcome>> sign_in(FramedLink& link, SecretKey key, std::uint64_t timestamp_ms)
{
    auto challenge = co_await link.read_frame();
    if (!challenge) co_return std::move(challenge).error().context("waiting for the relay's challenge");
    if (challenge->type == FrameType::close)
        co_return Error::msg(std::string(challenge->payload.begin(), challenge->payload.end())).context("the relay refused the link");
    if (challenge->type != FrameType::challenge) co_return Error::msg("the relay did not send a challenge");
    KARVO_CO_TRY_ASSIGN(auto nonce, parse_challenge(challenge->payload));
    KARVO_CO_TRY_ASSIGN(auto binding, device_binding(link.tls(), nonce));
    auto auth = sign_auth(binding, key, timestamp_ms);
    auto sent = co_await link.write_frame(FrameType::auth, auth);
    if (!sent) co_return std::move(sent).error().context("signing in to the relay");
    auto answer = co_await link.read_frame();
    if (!answer) co_return std::move(answer).error().context("waiting for the relay's welcome");
    if (answer->type == FrameType::close)
        co_return Error::msg(std::string(answer->payload.begin(), answer->payload.end())).context("the relay refused the sign-in");
    if (answer->type != FrameType::welcome) co_return Error::msg("the relay did not answer the sign-in");
    co_return parse_welcome(answer->payload);
}

// Everything of one link lives on its strand; send() and close() reach it from any thread.
struct Client::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::strand<asio::any_io_executor> s, std::unique_ptr<FramedLink> l, ClientOptions o)
        : strand(std::move(s)), link(std::move(l)), options(std::move(o)), keepalive_timer(strand)
    {
        // The channel's capacity bounds how many events wait for next(); when it is full the
        // reader waits in async_send and stops reading frames.
        auto [tx, rx] = channel<Event>(options.incoming_capacity);
        events_tx = std::move(tx);
        events = std::move(rx);
    }

    asio::strand<asio::any_io_executor> strand;
    std::unique_ptr<FramedLink> link;
    ClientOptions options;
    Sender<Event> events_tx;  // held by the reader; reset when the link ends
    Receiver<Event> events;

    // Guards outgoing and ended; every loop checks ended under it before and after each wait.
    std::mutex m;
    std::vector<std::uint8_t> outgoing;  // encoded frames for the writer
    std::optional<std::string> ended;    // why the link ended
    Bell writer_bell;
    // Set by the reader on every frame and once at connect; the keep-alive subtracts it from now
    // to measure silence.
    std::atomic<std::int64_t> last_rx{0};  // steady clock, ms
    asio::steady_timer keepalive_timer;    // cancelled when the link ends, so nothing outlives it
    TaskGroup tasks;                       // the reader, the writer and the keep-alive

    static std::int64_t steady_ms()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Records why the link ended (the first reason wins) and closes it on the strand.
    void end(std::string why)
    {
        {
            std::lock_guard lock(m);
            if (!ended) ended = std::move(why);
        }
        // Closing the bell is how a writer parked in writer_bell.wait(), with nothing to send,
        // gets back to its ended check.
        writer_bell.close();
        // end() may run on any thread while the stream and timer belong to the strand, so both are
        // touched in a posted handler; self keeps Impl alive until it runs, and closing the stream
        // ends the reader's and writer's pending I/O.
        asio::post(strand, [self = shared_from_this()] {
            self->link->tls().close();
            self->keepalive_timer.cancel();
        });
    }

    // Appends one encoded frame unless the link has ended or the queue would exceed
    // options.outgoing_bytes; false means the frame was dropped whole, never split. E.g. with a
    // 65,536-byte cap and 65,000 queued, a 600-byte frame is refused.
    bool queue(std::span<const std::uint8_t> frame)
    {
        {
            std::lock_guard lock(m);
            if (ended || outgoing.size() + frame.size() > options.outgoing_bytes) return false;
            outgoing.insert(outgoing.end(), frame.begin(), frame.end());
        }
        writer_bell.ring();
        return true;
    }
};

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<Client::Impl> s)
{
    for (;;) {
        auto f = co_await s->link->read_frame();
        if (!f) {
            s->end(f.error().to_string());
            break;
        }
        // Every frame refreshes last_rx before dispatch, so pings and pongs also count as signs of
        // life.
        s->last_rx = Client::Impl::steady_ms();
        switch (f->type) {
        case FrameType::deliver: {
            auto k = split_keyed(f->payload);
            // Malformed keyed payloads and empty deliveries are skipped without ending the link.
            if (!k || k->bytes.empty()) continue;
            Event e = Packet{k->key, std::vector<std::uint8_t>(k->bytes.begin(), k->bytes.end())};
            // A refused send means nobody takes events any more, so the link is ended.
            if (!co_await s->events_tx.async_send(std::move(e))) s->end("closed by this device");
            break;
        }
        case FrameType::not_connected: {
            auto k = split_keyed(f->payload);
            if (!k) continue;
            Event e = NotConnected{k->key};
            if (!co_await s->events_tx.async_send(std::move(e))) s->end("closed by this device");
            break;
        }
        case FrameType::ping: {
            auto pong = encode_frame(FrameType::pong, f->payload);
            // The pong echoes the ping's payload; when the queue refuses it, no pong is sent.
            s->queue(pong);
            break;
        }
        case FrameType::close:
            s->end("the relay closed the link: " + std::string(f->payload.begin(), f->payload.end()));
            break;
        default: break;  // pongs only prove the relay is alive
        }
        std::lock_guard lock(s->m);
        // Stops once any task has set ended; resetting events_tx afterwards lets next() fail with
        // the recorded reason.
        if (s->ended) break;
    }
    s->events_tx.reset();
}

asio::awaitable<void> write_loop(std::shared_ptr<Client::Impl> s)
{
    std::vector<std::uint8_t> batch;
    for (;;) {
        {
            std::lock_guard lock(s->m);
            if (s->ended) co_return;
            // The swap takes every queued frame at once, holding the lock only that long, and
            // hands batch's cleared buffer back as the new queue.
            batch.swap(s->outgoing);
        }
        if (batch.empty()) {
            co_await s->writer_bell.wait();
            continue;
        }
        // A failed write ends the link; since ended is checked before each batch, nothing is
        // written after end().
        auto r = co_await s->link->write(batch);
        if (!r) {
            s->end(r.error().to_string());
            co_return;
        }
        batch.clear();
    }
}

asio::awaitable<void> keepalive_loop(std::shared_ptr<Client::Impl> s)
{
    auto& timer = s->keepalive_timer;
    std::uint64_t n = 0;
    for (;;) {
        {
            std::lock_guard lock(s->m);
            if (s->ended) co_return;  // (the cancel may have come before this wait began)
        }
        timer.expires_after(s->options.keepalive);
        // as_tuple turns the cancel from end() into an error code instead of an exception, so the
        // loop returns cleanly.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(s->m);
            if (ec || s->ended) co_return;
        }
        auto silent = Client::Impl::steady_ms() - s->last_rx.load();
        // Silence over three periods ends the link; with a 10 s keep-alive, a relay quiet for 31 s
        // is dropped at the next tick.
        if (silent > 3 * s->options.keepalive.count()) {
            s->end("the relay stopped answering");
            co_return;
        }
        std::vector<std::uint8_t> token;
        // The token counts pings 1, 2, 3 and so on within this link.
        put_u64(token, ++n);
        auto ping = encode_frame(FrameType::ping, token);
        s->queue(ping);
    }
}

struct Connected {
    std::unique_ptr<FramedLink> link;
    Welcome welcome;
};

asio::awaitable<Result<Connected>> open_link(asio::any_io_executor ex, ClientOptions o)
{
    auto tls = co_await connect_tls(ex, o.address, o.trust_file);
    if (!tls) co_return std::move(tls).error();
    // The relay's frames are bounded by its own cap; the largest a frame can be is accepted here.
    auto link = std::make_unique<FramedLink>(std::move(*tls), 0xFFFF);
    auto w = co_await sign_in(*link, o.key, wall_clock_ms());
    if (!w) co_return std::move(w).error();
    co_return Connected{std::move(link), *w};
}

}  // namespace

// open_link and the timer both run on the new strand; the || operator cancels whichever loses.
// Impl is built only after sign-in, and last_rx is set before the loops start so the keep-alive
// measures silence from now.
asio::awaitable<Result<std::shared_ptr<Client>>> Client::connect(asio::any_io_executor ex, ClientOptions options)
{
    auto strand = asio::make_strand(ex);
    asio::steady_timer timer(strand);
    timer.expires_after(options.connect_timeout);
    std::string where = options.address.to_string();
    auto outcome = co_await (open_link(strand, options) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1)
        co_return Error::msg("no answer within " + std::to_string(options.connect_timeout.count()) + " ms")
            .context("connecting to the relay " + where);
    auto c = std::get<0>(std::move(outcome));
    if (!c) co_return std::move(c).error().context("connecting to the relay " + where);

    auto key = options.key.public_key();
    auto remote = c->link->tls().remote();
    auto impl = std::make_shared<Impl>(strand, std::move(c->link), std::move(options));
    impl->last_rx = Impl::steady_ms();
    impl->tasks.spawn(strand, read_loop(impl), "relay link reader");
    impl->tasks.spawn(strand, write_loop(impl), "relay link writer");
    impl->tasks.spawn(strand, keepalive_loop(impl), "relay link keep-alive");
    log::debug(relay_log, "signed in to the relay", {{"relay", where}, {"id", key_prefix(key)}});
    co_return std::shared_ptr<Client>(new Client(std::move(impl), c->welcome, key, remote));
}

// A keyed frame carries the recipient key before the packet, so a packet may use frame_cap minus
// key_size, e.g. 1200 - 32 = 1168 when key_size is 32; a cap no larger than the key leaves 0, and
// every send then fails.
Client::Client(std::shared_ptr<Impl> impl, Welcome w, PublicKey key, asio::ip::tcp::endpoint remote)
    : impl_(std::move(impl)), remote_(std::move(remote)), welcome_(w), key_(key),
      max_packet_(w.frame_cap > key_size ? w.frame_cap - key_size : 0)
{
}

Client::~Client()
{
    close();
    // Nobody takes events any more: a reader waiting for room in the queue gives up; whatever
    // still waits is cancelled.
    impl_->events.reset();
    impl_->tasks.close();
}

// (The tasks end on their own once the link is closed; the reader then tells next() why.)
void Client::close() { impl_->end("closed by this device"); }

asio::awaitable<bool> Client::wait(std::chrono::steady_clock::duration limit)
{
    // The copy keeps Impl alive across the wait even if the Client is destroyed meanwhile.
    auto impl = impl_;
    co_return co_await impl->tasks.wait(limit);
}

Result<void> Client::send(const PublicKey& to, std::span<const std::uint8_t> packet)
{
    // Size is checked before any frame is built; when queue refuses, a recorded end reason is
    // reported ahead of a full queue.
    if (packet.empty() || packet.size() > max_packet_)
        return Error::msg("a relayed packet must have 1 to " + std::to_string(max_packet_) + " bytes, not " +
                          std::to_string(packet.size()));
    std::vector<std::uint8_t> frame;
    frame.reserve(frame_header_size + key_size + packet.size());
    append_keyed_frame(frame, FrameType::send, to, packet);
    if (impl_->queue(frame)) return {};
    std::lock_guard lock(impl_->m);
    if (impl_->ended) return Error::msg(*impl_->ended).context("the relay link has ended");
    return Error::msg("the queue towards the relay is full");
}

asio::awaitable<Result<Event>> Client::next()
{
    // A failed receive means the channel has ended, because the reader reset events_tx or the
    // destructor reset events; the recorded reason, else a generic one, becomes the error.
    auto e = co_await impl_->events.async_receive();
    if (e) co_return std::move(*e);
    std::lock_guard lock(impl_->m);
    co_return Error::msg(impl_->ended.value_or("the link ended")).context("the relay link has ended");
}

std::optional<Event> Client::try_next() { return impl_->events.try_receive(); }

// Probes and answers are bound to the probe_secret from the welcome, so only this signed-in link
// can read its own answers.
std::vector<std::uint8_t> Client::probe(const ProbeNonce& nonce) const
{
    return encode_probe(key_, nonce, welcome_.probe_secret);
}

std::optional<udp::endpoint> Client::read_answer(std::span<const std::uint8_t> datagram, const ProbeNonce& nonce) const
{
    auto o = parse_answer(datagram, nonce, welcome_.probe_secret);
    // An answer that parse_answer rejects for this nonce gives nullopt.
    if (!o) return std::nullopt;
    return endpoint_from(*o);
}

}  // namespace karvo::relay
