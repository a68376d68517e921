// The QUIC endpoint between real endpoints on loopback (in the test process's own network namespace).
#include "mesh/co_assert.hpp"
#include "mesh/harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <random>

using namespace karvo;
using namespace karvo::test;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Port 9 on loopback with nothing bound there: no handshake answer comes back, so a dial to it
// ends only by time-out or cancellation.
const udp::endpoint nobody(asio::ip::make_address("127.0.0.1"), 9);  // no one listens there

// Waits for the peer's next unidirectional stream and reads it to its end; an accept error is
// passed up as it is, and a stream longer than `limit` (1 MiB by default) yields the read's error.
asio::awaitable<Result<std::string>> receive_one(const ep::Connection& c, std::size_t limit = 1 << 20)
{
    auto st = co_await c.accept_uni();
    if (!st) co_return std::move(st).error();
    co_return co_await st->read_to_end(limit);
}

}  // namespace

TEST(Endpoint, ClipsFlowBothWaysOnOneConnectionInOrder)
{
    Net net;
    auto a = net.node();
    auto b = net.node();
    // The lookup offers a dead address first: every candidate is tried.
    net.lookup->set(b.pk(), {nobody, b.addr});
    auto failure = net.run([&]() -> asio::awaitable<void> {
        auto c = co_await a.ep->connect(b.pk());
        CO_ASSERT_OK(c);
        auto s = co_await b.next_incoming();
        EXPECT_EQ(c->remote_key(), b.pk());
        EXPECT_EQ(s.remote_key(), a.pk());
        EXPECT_FALSE(c->close_reason());
        EXPECT_NE(c->id(), s.id());

        // The empty clip and the 5000-byte one, larger than one datagram, check that each stream
        // carries exactly one clip whatever its size.
        const std::vector<std::string> clips = {"first", "", std::string(5000, 'x'), "last"};
        // Every clip is sent, each on its own stream, before any is read; the reads below expect
        // them back in send order.
        for (auto& clip : clips) CO_ASSERT_OK(co_await c->send_uni(bytes(clip)));
        for (auto& clip : clips) {
            auto got = co_await receive_one(s);
            CO_ASSERT_OK(got);
            EXPECT_EQ(*got, clip);
        }
        // The acceptor sends on the same connection.
        for (auto& clip : clips) CO_ASSERT_OK(co_await s.send_uni(bytes("back " + clip)));
        for (auto& clip : clips) {
            auto got = co_await receive_one(*c);
            CO_ASSERT_OK(got);
            EXPECT_EQ(*got, "back " + clip);
        }
        // try_receive does not wait; a second connection on the channel would mean the dial opened
        // more than one.
        EXPECT_FALSE(b.incoming->try_receive()) << "one dial made one connection";
    });
    EXPECT_EQ(failure, "");
}

TEST(Endpoint, UnpinnedEndpointsServeBothFamilies)
{
    Net net;
    auto unpinned = [](ep::Config& cfg) { cfg.bind_v4.reset(); };
    auto a = net.node(unpinned);
    auto b = net.node(unpinned);
    std::vector<udp::endpoint> targets;
    for (auto& l : b.ep->local_endpoints()) {
        // Whatever address a socket reports, it is dialled at its family's loopback address on the
        // same port.
        auto loop = l.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                        : asio::ip::address(asio::ip::address_v6::loopback());
        targets.emplace_back(loop, l.port());
    }
    EXPECT_EQ(targets.size(), 2u) << "one socket per address family";
    auto failure = net.run([&]() -> asio::awaitable<void> {
        for (auto& at : targets) {
            // connect_at skips the lookup and dials only this address, so each pass tests one
            // family on its own.
            auto c = co_await a.ep->connect_at(b.pk(), at);
            CO_ASSERT_OK(c);
            auto s = co_await b.next_incoming();
            CO_ASSERT_OK(co_await c->send_uni(bytes("over " + at.address().to_string())));
            auto got = co_await receive_one(s);
            CO_ASSERT_OK(got);
            EXPECT_EQ(*got, "over " + at.address().to_string());
        }
    });
    EXPECT_EQ(failure, "");
}

TEST(Endpoint, HandshakeRefusals)
{
    struct Case {
        const char* name;
        bool wrong_key;         // dial the right address, expecting another key
        std::string peer_alpn;  // the acceptor's protocol
    };
    const Case cases[] = {
        {"server presents another key", true, "karvo/clip/1"},
        {"application protocol differs", false, "other/1"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Net net;
        auto a = net.node();
        // Only the acceptor's protocol list is replaced; the first case keeps a matching protocol,
        // so only the key mismatch can refuse it.
        auto b = net.node([&](ep::Config& cfg) { cfg.alpn = {tc.peer_alpn}; });
        auto other = SecretKey::generate().public_key();
        auto failure = net.run([&]() -> asio::awaitable<void> {
            auto start = std::chrono::steady_clock::now();
            // Both cases dial b's real address; the first expects the unrelated key `other`, which
            // b's handshake cannot prove.
            auto c = co_await a.ep->connect_at(tc.wrong_key ? other : b.pk(), b.addr);
            EXPECT_FALSE(c);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a refusal is prompt, not a time-out";
            // The pause gives the acceptor time to hand on a wrongly accepted connection before
            // the channel is checked.
            co_await sleep_for(50ms);
            EXPECT_FALSE(b.incoming->try_receive()) << "the acceptor announced a refused connection";
            // The endpoints still work afterwards.
            if (!tc.wrong_key) co_return;
            // Only the key case redials, as in the protocol case b would refuse again.
            auto ok = co_await a.ep->connect_at(b.pk(), b.addr);
            EXPECT_TRUE(ok);
        });
        EXPECT_EQ(failure, "");
    }
}

TEST(Endpoint, ConnectionsPerKeyAndHandshakesInFlightAreCapped)
{
    Net net;
    auto a = net.node();
    // b takes at most two connections from one key; closed_door has no handshake slots at all.
    auto b = net.node([](ep::Config& cfg) { cfg.limits.connections_per_key = 2; });
    auto closed_door = net.node([](ep::Config& cfg) { cfg.limits.handshakes_in_flight = 0; });
    auto failure = net.run([&]() -> asio::awaitable<void> {
        auto c1 = co_await a.ep->connect_at(b.pk(), b.addr);
        auto c2 = co_await a.ep->connect_at(b.pk(), b.addr);
        CO_ASSERT_OK(c1);
        CO_ASSERT_OK(c2);
        // Only the first accepted connection is taken, to watch it close below.
        auto s1 = co_await b.next_incoming();
        auto c3 = co_await a.ep->connect_at(b.pk(), b.addr);
        EXPECT_FALSE(c3) << "a third connection from one key was accepted";
        // A slot frees up once a connection ends.
        c1->close(0, "done");
        // The close reaches b asynchronously, so the freed slot is tried only once s1 shows it
        // closed.
        EXPECT_TRUE(co_await eventually([&] { return s1.is_closed(); }));
        auto c4 = co_await a.ep->connect_at(b.pk(), b.addr);
        EXPECT_TRUE(c4);
        // No handshake slot at all: Initials are dropped, the dial gets no answer.
        auto r = co_await (a.ep->connect_at(closed_door.pk(), closed_door.addr) || sleep_for(300ms));
        EXPECT_EQ(r.index(), 1u);
    });
    EXPECT_EQ(failure, "");
}

namespace {

// Passes a client's Initial packets on to `to` from an address of its own and drops everything
// else: the handshakes it carries never finish. Counts what it passed on.
asio::awaitable<void> half_open_proxy(udp::socket& sock, udp::endpoint to, std::atomic<int>& forwarded)
{
    // 2048 bytes holds a QUIC Initial, which is padded to at least 1200 bytes.
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
        udp::endpoint from;
        // as_tuple turns a receive error into a value; closing the socket fails the wait and ends
        // the task.
        auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // A v1 Initial's first byte has the form and fixed bits set and type bits 00; the mask
        // keeps the top four bits.
        const bool initial = n > 0 && (buf[0] & 0xF0) == 0xC0;  // long header, type Initial
        // Packets from `to` are the acceptor's answers; dropping them, and every non-Initial,
        // keeps each handshake half open.
        if (from == to || !initial) continue;
        boost::system::error_code se;
        // The error-code overload keeps a failed send from throwing out of the detached task; only
        // sends that succeed are counted.
        sock.send_to(asio::buffer(buf.data(), n), to, 0, se);
        if (!se) ++forwarded;
    }
}

}  // namespace

TEST(Endpoint, StrangersHoldingHandshakesOpenCannotStarveADevice)
{
    // Seventy handshakes that never finish, from a key the acceptor does not know, while a device
    // connects again and again: every one of its connections must succeed. From one address the
    // per-address cap holds the flood; from ten (seven each, under that cap) the acceptor asks for
    // address validation once its table is busy, and proxies that drop all answers never validate.
    struct Case {
        const char* name;
        int addresses;
    };
    for (auto tc : {Case{"seventy from one address", 1}, Case{"seven each from ten addresses", 10}}) {
        SCOPED_TRACE(tc.name);
        Net net;
        auto b = net.node();
        auto a = net.node();
        auto stranger = net.node();
        constexpr int flood = 70;
        std::atomic<int> forwarded{0};
        std::vector<std::unique_ptr<udp::socket>> proxies;  // outlive the body: their tasks end after it
        auto failure = net.run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < tc.addresses; ++i) {
                auto at = udp::endpoint(asio::ip::make_address("127.0.0." + std::to_string(5 + i)), 0);
                proxies.push_back(std::make_unique<udp::socket>(ex, at));
                asio::co_spawn(ex, half_open_proxy(*proxies.back(), b.addr, forwarded), asio::detached);
            }
            std::vector<OneShotReceiver<Result<ep::Connection>>> stuck;
            for (int i = 0; i < flood; ++i)
                stuck.push_back(start(ex, stranger.ep->connect_at(b.pk(), proxies[i % proxies.size()]->local_endpoint())));
            // Waits until all seventy Initials have reached b, so the device's dials below meet
            // the whole flood.
            CO_ASSERT(co_await eventually([&] { return forwarded >= flood; }));

            int ok = 0;
            // Eleven dials one after another, each bounded by 3 s; any that times out or fails
            // leaves `ok` below 11.
            for (int i = 0; i < 11; ++i) {
                auto c = co_await (a.ep->connect_at(b.pk(), b.addr) || sleep_for(3s));
                if (c.index() == 0 && std::get<0>(c)) {
                    ++ok;
                    // Closing each success frees its per-key slot before the next dial.
                    std::get<0>(c)->close(0, "done");
                }
            }
            EXPECT_EQ(ok, 11);
            // Closing the proxy sockets ends their loops; shutting the stranger down ends its
            // pending dials, whose results in `stuck` are never read.
            for (auto& p : proxies) p->close();
            stranger.ep->shutdown();
        });
        EXPECT_EQ(failure, "");
    }
}

TEST(Endpoint, ReadLimitFailsOnlyTheStreamOverIt)
{
    Net net;
    // 64 KiB on each side; the 200000 and 300000-byte cases are larger, and the 200000-byte one is
    // still expected to arrive whole.
    auto a = net.node([](ep::Config& cfg) { cfg.limits.stream_bytes = 64 * 1024; });
    auto b = net.node([](ep::Config& cfg) { cfg.limits.stream_bytes = 64 * 1024; });
    auto failure = net.run([&]() -> asio::awaitable<void> {
        auto c = co_await a.ep->connect_at(b.pk(), b.addr);
        CO_ASSERT_OK(c);
        auto s = co_await b.next_incoming();
        struct Case {
            // `size` is sent and `limit` is what receive_one allows; `ok` holds exactly when size
            // <= limit, so 1001 over 1000 and 1 over 0 fail.
            std::size_t size, limit;
            bool ok;
        };
        // Sizes past the stream's flow-control window exercise the window moving with the reader.
        const Case cases[] = {{1000, 1000, true},     {1001, 1000, false},   {0, 0, true},
                              {1, 0, false},          {200000, 200000, true}, {200001, 200000, false},
                              {300000, 1000, false},  {10, 1000, true}};
        for (auto& tc : cases) {
            // (No SCOPED_TRACE: the coroutine may resume on another thread.)
            const auto what = std::to_string(tc.size) + " bytes, limit " + std::to_string(tc.limit);
            std::string payload(tc.size, 'p');
            // The sender may be stopped by the reader; its own result does not matter here.
            asio::co_spawn(co_await asio::this_coro::executor, c->send_uni(bytes(payload)), asio::detached);
            auto got = co_await receive_one(s, tc.limit);
            // A failing case prints its size and limit and, when the read failed, the error text.
            EXPECT_EQ(static_cast<bool>(got), tc.ok) << what << ": " << (got ? "" : got.error().to_string());
            if (got) {
                EXPECT_EQ(*got, payload) << what;
            }
        }
        // Still usable after the failures.
        CO_ASSERT_OK(co_await c->send_uni(bytes("after")));
        auto got = co_await receive_one(s);
        CO_ASSERT_OK(got);
        EXPECT_EQ(*got, "after");
        // No case closed the connection: a read over its limit fails that stream alone.
        EXPECT_FALSE(s.close_reason());
    });
    EXPECT_EQ(failure, "");
}

TEST(Endpoint, CloseIsSeenByPeerAndEndsAccepting)
{
    Net net;
    auto a = net.node();
    auto b = net.node();
    auto failure = net.run([&]() -> asio::awaitable<void> {
        auto c = co_await a.ep->connect_at(b.pk(), b.addr);
        CO_ASSERT_OK(c);
        auto s = co_await b.next_incoming();
        // A waiting accept is woken by the close.
        auto waiting = start(co_await asio::this_coro::executor, s.accept_uni());
        // The short sleep lets the accept start waiting before the close arrives.
        co_await sleep_for(20ms);
        c->close(7, "not allowed");
        // The closer's own reason is set as soon as close() returns, before anything reaches the
        // peer.
        auto mine = c->close_reason();
        CO_ASSERT(mine);
        EXPECT_FALSE(mine->by_peer);
        EXPECT_EQ(mine->code, 7u);

        // The one-shot must hold the accept's result, and that result must be a failure.
        auto woken = co_await waiting.receive();
        CO_ASSERT(woken);
        EXPECT_FALSE(*woken);
        auto theirs = s.close_reason();
        CO_ASSERT(theirs);
        EXPECT_EQ(theirs->kind, ep::CloseReason::Kind::application);
        EXPECT_TRUE(theirs->by_peer);
        EXPECT_EQ(theirs->code, 7u);
        EXPECT_EQ(theirs->reason, "not allowed");
        // A peer's application close prints as "closed by peer: <code> <reason>".
        EXPECT_EQ(theirs->to_string(), "closed by peer: 7 not allowed");

        // After the close, accepting on either side and sending from the closer fail at once
        // instead of waiting.
        EXPECT_FALSE(co_await c->accept_uni());
        EXPECT_FALSE(co_await s.accept_uni());
        EXPECT_FALSE(co_await c->send_uni(bytes("too late")));
    });
    EXPECT_EQ(failure, "");
}

TEST(Endpoint, TenThousandStreamsOnOneConnectionDoNotStall)
{
    // More streams than the peer allows at once: it must keep handing slots back as streams end.
    constexpr int count = 10000;
    Net net;
    auto a = net.node();
    auto b = net.node();
    // Gets 120 s instead of the 30 s default, for ten thousand streams each opened and read in
    // turn.
    auto failure = net.run(
        [&]() -> asio::awaitable<void> {
            auto c = co_await a.ep->connect_at(b.pk(), b.addr);
            CO_ASSERT_OK(c);
            auto s = co_await b.next_incoming();
            // Takes its own copy of the connection, so the task keeps a handle while it runs
            // alongside the reads below.
            auto sender = [](ep::Connection conn) -> asio::awaitable<Result<void>> {
                for (int i = 0; i < count; ++i) {
                    auto r = co_await conn.send_uni(bytes(std::to_string(i)));
                    // context() adds the failing stream's index to the error send_uni returned.
                    if (!r) co_return std::move(r).error().context("stream " + std::to_string(i));
                }
                co_return Result<void>{};
            };
            auto sent = start(co_await asio::this_coro::executor, sender(*c));
            int in_order = 0;
            for (int i = 0; i < count; ++i) {
                // 64 bytes is more than any decimal index below 10000 needs, so an oversized
                // stream shows up as an error.
                auto got = co_await receive_one(s, 64);
                if (!got) {
                    ADD_FAILURE() << "stream " << i << ": " << got.error().to_string();
                    co_return;
                }
                // A stream counts only when it arrives in send order; the sender awaits each send
                // before starting the next.
                if (*got == std::to_string(i)) ++in_order;
            }
            EXPECT_EQ(in_order, count);
            auto r = co_await sent.receive();
            CO_ASSERT(r);
            EXPECT_TRUE(*r) << (*r ? "" : r->error().to_string());
        },
        120s);
    EXPECT_EQ(failure, "");
}

TEST(Endpoint, AbandonedConnectionIdlesOut)
{
    Net net;
    // A 300 ms idle timeout on both ends, so an abandoned connection closes well within
    // eventually's 3 s.
    auto short_idle = [](ep::Config& cfg) { cfg.limits.idle_timeout = 300ms; };
    auto a = net.node(short_idle);
    auto b = net.node(short_idle);
    auto failure = net.run([&]() -> asio::awaitable<void> {
        // `s` lives outside the block so it outlasts the dialler's handle.
        auto s = std::optional<ep::Connection>();
        {
            // The dialler drops its handle without closing.
            auto c = co_await a.ep->connect_at(b.pk(), b.addr);
            CO_ASSERT_OK(c);
            s = co_await b.next_incoming();
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(co_await eventually([&] { return s->is_closed(); }, 3000ms));
        auto r = s->close_reason();
        CO_ASSERT(r);
        EXPECT_EQ(r->kind, ep::CloseReason::Kind::idle_timeout);
        EXPECT_FALSE(r->by_peer);
        // More than 200 ms after the handle went away shows the close came from idling, not from
        // dropping the handle.
        EXPECT_GT(std::chrono::steady_clock::now() - start, 200ms);
    });
    EXPECT_EQ(failure, "");
}

TEST(Endpoint, ConnectCancelledByATimerReturnsPromptly)
{
    Net net;
    auto a = net.node();
    auto b = net.node();
    // The lookup now gives only the dead address for b, so connect(b) can only dial nowhere.
    net.lookup->set(b.pk(), {nobody});
    auto failure = net.run([&]() -> asio::awaitable<void> {
        // Dials both through the lookup and to an address given directly; each must give way to
        // the timer.
        for (bool via_lookup : {true, false}) {
            auto start = std::chrono::steady_clock::now();
            auto dial = via_lookup ? a.ep->connect(b.pk()) : a.ep->connect_at(b.pk(), nobody);
            // The || operator cancels the losing side; the dial must unwind well before the 5 s
            // handshake timeout Net::node sets.
            auto r = co_await (std::move(dial) || sleep_for(200ms));
            auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(r.index(), 1u) << "the dial to nowhere finished by itself";
            EXPECT_LT(took, 700ms);
        }
        // A key nobody knows fails at once.
        auto unknown = co_await a.ep->connect(SecretKey::generate().public_key());
        EXPECT_FALSE(unknown);
        // The endpoint is fine afterwards.
        EXPECT_TRUE(co_await a.ep->connect_at(b.pk(), b.addr));
    });
    EXPECT_EQ(failure, "");
}

TEST(Endpoint, ShutdownClosesEveryConnection)
{
    Net net;
    auto a = net.node();
    auto b = net.node();
    auto c = net.node();
    auto failure = net.run([&]() -> asio::awaitable<void> {
        auto ab = co_await a.ep->connect_at(b.pk(), b.addr);
        CO_ASSERT_OK(ab);
        auto ca = co_await c.ep->connect_at(a.pk(), a.addr);  // one accepted by a as well
        CO_ASSERT_OK(ca);
        auto ba = co_await b.next_incoming();
        // a now holds one dialled and one accepted connection, so its shutdown covers both roles.
        auto ac = co_await a.next_incoming();

        a.ep->shutdown();
        EXPECT_TRUE(co_await eventually([&] { return ba.is_closed() && ca->is_closed(); }));
        // The far ends see a close by their peer, while a's own handles report endpoint_shutdown.
        for (auto* peer_side : {&ba, &*ca}) {
            auto r = peer_side->close_reason();
            CO_ASSERT(r);
            EXPECT_TRUE(r->by_peer);
        }
        for (auto* own : {&*ab, &ac}) {
            auto r = own->close_reason();
            CO_ASSERT(r);
            EXPECT_EQ(r->kind, ep::CloseReason::Kind::endpoint_shutdown);
        }
        EXPECT_FALSE(co_await a.ep->connect_at(b.pk(), b.addr));
        // A dial into the shut endpoint may fail or go unanswered; only a success is wrong, so the
        // timer winning passes too.
        auto late = co_await (b.ep->connect_at(a.pk(), a.addr) || sleep_for(300ms));
        if (late.index() == 0) {
            EXPECT_FALSE(std::get<0>(late)) << "a shut endpoint accepted a connection";
        }
    });
    EXPECT_EQ(failure, "");
}

TEST(Endpoint, GarbageFromTheNetworkIsIgnored)
{
    Net net;
    auto a = net.node();
    auto b = net.node();
    auto failure = net.run([&]() -> asio::awaitable<void> {
        auto c = co_await a.ep->connect_at(b.pk(), b.addr);
        CO_ASSERT_OK(c);
        auto s = co_await b.next_incoming();

        // A bare UDP socket outside every endpoint sends to b's listening port, the one the live
        // connection uses.
        udp::socket raw(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // A fixed seed sends the same 2000 packets on every run.
        std::mt19937 rng(7);
        auto random_bytes_of = [&](std::size_t n) {
            std::vector<std::uint8_t> v(n);
            for (auto& x : v) x = static_cast<std::uint8_t>(rng());
            return v;
        };
        for (int i = 0; i < 2000; ++i) {
            // Every third packet is 1200 to 1399 bytes, the size of a padded Initial; the rest are
            // 0 to 79 bytes, some empty.
            std::size_t n = (i % 3 == 0) ? 1200 + rng() % 200 : rng() % 80;
            auto pkt = random_bytes_of(n);
            if (!pkt.empty()) {
                // Long headers with version 1 get as far as the Initial parser.
                if (i % 2 == 0) {
                    // Keeps the low four bits random and sets the Initial bits as in
                    // half_open_proxy; bytes 1 to 4 hold the 32-bit version 1.
                    pkt[0] = static_cast<std::uint8_t>(0xc0 | (pkt[0] & 0x0f));
                    if (pkt.size() > 5) pkt[1] = pkt[2] = pkt[3] = 0, pkt[4] = 1;
                }
            }
            raw.send_to(asio::buffer(pkt), b.addr);
        }
        // The pause lets b work through the flood before the checks.
        co_await sleep_for(100ms);
        EXPECT_FALSE(s.is_closed());
        CO_ASSERT_OK(co_await c->send_uni(bytes("still here")));
        auto got = co_await receive_one(s);
        CO_ASSERT_OK(got);
        EXPECT_EQ(*got, "still here");
        // b can still dial a, so the garbage harmed neither its accepting nor its dialling.
        CO_ASSERT_OK(co_await b.ep->connect_at(a.pk(), a.addr));
    });
    EXPECT_EQ(failure, "");
}
