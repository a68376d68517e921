// A real karvo-relay process and real devices on loopback (inside the test's network namespace).
#include "base/runtime.hpp"
#include "mesh/co_assert.hpp"
#include "relay/client.hpp"
#include "relay/identity.hpp"
#include "relay/server.hpp"
#include "support/support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <regex>
#include <thread>

namespace karvo::relay {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::TempDir;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// A karvo-relay on 127.0.0.1 with a pinned key, killed by PID at the end.
class RelayProcess {
public:
    // Builds the relay's command line, starts it with stdout and stderr sent to files in its own
    // temporary directory, then waits for the first stdout line and parses it as the relay's
    // address. Port 0 lets the system pick a free port, which is why the address has to be read
    // back rather than known ahead of time. Throws, with the relay's stderr attached, if no full
    // line appears or the line does not parse.
    explicit RelayProcess(std::vector<std::string> extra = {}, std::vector<std::string> identity = {})
    {
        std::vector<std::string> argv = {KARVO_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0", "--host", "127.0.0.1",
                                         "--stats-interval", "1"};
        // A key file in the temp directory is the default identity; a caller that passes its own
        // identity arguments, such as a certificate and its key, gets no --key at all.
        if (identity.empty()) identity = {"--key", (dir_ / "relay.key").string()};
        argv.insert(argv.end(), identity.begin(), identity.end());
        // Extra options go last, after the fixed options and the identity.
        argv.insert(argv.end(), extra.begin(), extra.end());
        // stderr goes to "err", which log() reads; stdout goes to "out", where the address line is
        // read from.
        proc_ = std::make_unique<test::Process>(argv, test::RunOptions{}, dir_ / "err", dir_ / "out");
        std::string line;
        // Only a newline-terminated line is accepted, so a line the relay is still writing is
        // never parsed half-written.
        bool up = test::eventually([&] {
            auto out = test::read_file(dir_ / "out");
            auto nl = out.find('\n');
            if (nl == std::string::npos) return false;
            line = out.substr(0, nl);
            return true;
        });
        if (!up) throw std::runtime_error("karvo-relay did not start: " + log());
        auto a = parse_address(line);
        if (!a) throw std::runtime_error("karvo-relay printed " + line);
        address = *a;
    }

    // Re-reads the whole stderr file on each call, so it shows everything written up to that
    // moment.
    std::string log() const { return test::read_file(dir_ / "err"); }
    bool log_has(const std::string& text) const
    {
        // Polls with test::eventually because the relay writes its log on its own schedule;
        // returns false if the text never shows up within that helper's limit.
        return test::eventually([&] { return log().find(text) != std::string::npos; });
    }
    const TempDir& dir() const { return dir_; }

    // Set once by the constructor; tests copy it and change host or pin to build wrong or
    // alternative addresses.
    RelayAddress address;

private:
    // Declared before proc_ so it exists when the constructor builds paths from it, and is
    // destroyed after proc_, so the process is gone before its directory is.
    TempDir dir_;
    std::unique_ptr<test::Process> proc_;
};

// Runs a test body on two threads, with a deadline; a failure text, empty when it finished.
std::string run(std::function<asio::awaitable<void>(asio::any_io_executor)> body, std::chrono::seconds limit = 60s)
{
    // The concurrency hint of 2 matches the two threads that run the context below.
    asio::io_context ctx(2);
    std::string failure;
    std::atomic<bool> done{false};
    // The completion handler records any exception thrown by the body. done is atomic because this
    // thread polls it while the context threads set it.
    asio::co_spawn(ctx, body(ctx.get_executor()), [&](std::exception_ptr e) {
        if (e) failure = "the test body threw: " + describe(e);
        done = true;
    });
    // Two threads run the context, so a test body that blocks one of them for a while, such as a
    // join, does not stop every other coroutine.
    std::thread helper([&] { ctx.run(); });
    std::thread main([&] { ctx.run(); });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // On a timeout the context is stopped, so both run() calls return even with work still pending
    // and the joins cannot hang; the unfinished body is dropped.
    if (!done) failure = "the test did not finish in time";
    ctx.stop();
    helper.join();
    main.join();
    return failure;
}

// Connects and signs in a client. A failure is thrown as an exception carrying the error text,
// which run() turns into the test's failure message.
asio::awaitable<std::shared_ptr<Client>> device(asio::any_io_executor ex, RelayAddress at, SecretKey key)
{
    ClientOptions o;
    o.address = std::move(at);
    o.key = std::move(key);
    auto c = co_await Client::connect(ex, std::move(o));
    if (!c) throw std::runtime_error(c.error().to_string());
    co_return *c;
}

asio::awaitable<Event> next_event(std::shared_ptr<Client> c)
{
    // An error from next() is thrown rather than returned, so a test expecting an event fails with
    // the link's error text.
    auto e = co_await c->next();
    if (!e) throw std::runtime_error(e.error().to_string());
    co_return std::move(*e);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d)
{
    // The timer runs on the calling coroutine's executor; as_tuple turns a cancelled wait into a
    // plain return instead of an exception.
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Copies the characters as bytes, with no terminator added.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A link with TLS done and nothing else: the test plays the device's part by hand.
asio::awaitable<std::unique_ptr<FramedLink>> raw_link(asio::any_io_executor ex, RelayAddress at)
{
    // Does only the TLS step: the challenge, auth and welcome frames are left to the test.
    auto tls = co_await connect_tls(ex, std::move(at), "");
    if (!tls) throw std::runtime_error(tls.error().to_string());
    co_return std::make_unique<FramedLink>(std::move(*tls), 0xFFFF);
}

asio::awaitable<std::array<std::uint8_t, nonce_size>> read_challenge(FramedLink& link)
{
    // The first frame after TLS must be a challenge; any other frame, or a read error, throws "no
    // challenge".
    auto f = co_await link.read_frame();
    if (!f || f->type != FrameType::challenge) throw std::runtime_error("no challenge");
    auto n = parse_challenge(f->payload);
    if (!n) throw std::runtime_error(n.error().to_string());
    co_return *n;
}

// Frames until the relay's close frame; its reason, or "link ended: ..." without one.
asio::awaitable<std::string> close_reason(FramedLink& link)
{
    // Skips any frames other than close. A read error ends the loop with a "link ended: " text,
    // which makes an exact comparison against an expected reason fail and show that error.
    for (;;) {
        auto f = co_await link.read_frame();
        if (!f) co_return "link ended: " + f.error().to_string();
        if (f->type == FrameType::close) co_return std::string(f->payload.begin(), f->payload.end());
    }
}

// A and B reach each other through the relay, a send to a key with no link comes back as
// NotConnected, and send() refuses packets that are oversized or empty.
TEST(Relay, ForwardsBetweenSignedInDevicesAndSaysWhoIsNotConnected)
{
    RelayProcess relay;
    auto a_key = SecretKey::generate(), b_key = SecretKey::generate();
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto a = co_await device(ex, relay.address, a_key);
        auto b = co_await device(ex, relay.address, b_key);
        CO_ASSERT_OK(a->send(b_key.public_key(), bytes_of("hello b")));
        auto got = co_await next_event(b);
        CO_ASSERT(std::holds_alternative<Packet>(got));
        EXPECT_EQ(std::get<Packet>(got).from, a_key.public_key());
        EXPECT_EQ(std::get<Packet>(got).bytes, bytes_of("hello b"));

        CO_ASSERT_OK(b->send(a_key.public_key(), bytes_of("hello a")));
        auto back = co_await next_event(a);
        CO_ASSERT(std::holds_alternative<Packet>(back));
        EXPECT_EQ(std::get<Packet>(back).from, b_key.public_key());

        auto nobody = SecretKey::generate().public_key();
        CO_ASSERT_OK(a->send(nobody, bytes_of("anyone?")));
        auto notice = co_await next_event(a);
        CO_ASSERT(std::holds_alternative<NotConnected>(notice));
        EXPECT_EQ(std::get<NotConnected>(notice).key, nobody);

        // One byte past max_packet() is refused by send() itself, and so is an empty packet on the
        // next line.
        EXPECT_FALSE(a->send(nobody, std::vector<std::uint8_t>(a->max_packet() + 1, 0)));
        EXPECT_FALSE(a->send(nobody, {}));
    });
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(relay.log_has("session open"));
    auto log = relay.log();
    // Both payloads contain "hello", so a single search covers both of them.
    EXPECT_EQ(log.find("hello"), std::string::npos) << "payloads never reach the log";
}

TEST(Relay, RefusesSignInsThatDoNotProveTheKeyForThisLink)
{
    RelayProcess relay;
    auto key = SecretKey::generate();
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Someone else's signature presented under this key.
        {
            auto link = co_await raw_link(ex, relay.address);
            auto nonce = co_await read_challenge(*link);
            // The binding ties the challenge nonce to this TLS session; a signature is only good
            // over the binding it was made for.
            auto b = device_binding(link->tls(), nonce);
            CO_ASSERT_OK(b);
            // The payload is signed with a fresh random key, and then its leading bytes are
            // overwritten with the claimed public key, so the relay sees a key whose signature
            // does not match.
            auto payload = sign_auth(*b, SecretKey::generate(), wall_clock_ms());
            auto claimed = key.public_key();
            std::copy(claimed.bytes.begin(), claimed.bytes.end(), payload.begin());
            CO_ASSERT_OK(co_await link->write_frame(FrameType::auth, payload));
            EXPECT_EQ(co_await close_reason(*link), "bad signature");
        }
        // A signature made for one link, replayed into another, is refused there and still good on its own.
        {
            // Both links read their challenges, so each has a binding of its own. The signature
            // made over the first link's binding is sent on the second and refused; the same
            // payload is then accepted on the first, which shows the refusal came from the binding
            // and not from the key or the timestamp.
            auto first = co_await raw_link(ex, relay.address);
            auto second = co_await raw_link(ex, relay.address);
            auto nonce1 = co_await read_challenge(*first);
            co_await read_challenge(*second);
            auto b1 = device_binding(first->tls(), nonce1);
            CO_ASSERT_OK(b1);
            auto payload = sign_auth(*b1, key, wall_clock_ms());
            CO_ASSERT_OK(co_await second->write_frame(FrameType::auth, payload));
            EXPECT_EQ(co_await close_reason(*second), "bad signature");
            CO_ASSERT_OK(co_await first->write_frame(FrameType::auth, payload));
            auto welcome = co_await first->read_frame();
            CO_ASSERT_OK(welcome);
            EXPECT_EQ(welcome->type, FrameType::welcome);
        }
        // A timestamp outside the relay's window (120 s by default).
        {
            auto link = co_await raw_link(ex, relay.address);
            // 600,000 ms is 600 s in the past, well outside the relay's window, so sign_in returns
            // an error carrying the relay's reason.
            auto w = co_await sign_in(*link, key, wall_clock_ms() - 600'000);
            CO_ASSERT(!w);
            EXPECT_NE(w.error().to_string().find("timestamp is 600 s away from the relay's clock"), std::string::npos)
                << w.error().to_string();
        }
        // Not signing in at all: another frame first.
        {
            auto link = co_await raw_link(ex, relay.address);
            co_await read_challenge(*link);
            // An eight-byte ping sent before any auth frame; the relay closes the link and names
            // the frame type it got.
            CO_ASSERT_OK(co_await link->write_frame(FrameType::ping, bytes_of("12345678")));
            EXPECT_EQ(co_await close_reason(*link), "expected an auth frame, got ping");
        }
    });
    EXPECT_EQ(failure, "");
    // Refusals are also written to the relay's log, with the reason quoted.
    EXPECT_TRUE(relay.log_has("reason=\"bad signature\""));
    EXPECT_TRUE(relay.log_has("timestamp is 600 s away"));
}

TEST(Relay, CarriesAClipSizedBurstWholeAndInOrder)
{
    RelayProcess relay;
    auto a_key = SecretKey::generate(), b_key = SecretKey::generate();
    // Each packet carries its index big-endian in bytes 0 and 1 over a fill of i*7 mod 256. For
    // example, i = 37 gives bytes 0x00, 0x25 and a fill of 259 mod 256 = 3.
    constexpr int count = 200;  // 200 x 1350 bytes: a 256 KiB clip in QUIC packets
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto a = co_await device(ex, relay.address, a_key);
        auto b = co_await device(ex, relay.address, b_key);
        // All 200 packets are queued before B reads any of them, so the relay has to hold and
        // forward the whole burst.
        for (int i = 0; i < count; ++i) {
            std::vector<std::uint8_t> p(1350, static_cast<std::uint8_t>(i * 7));
            p[0] = static_cast<std::uint8_t>(i >> 8);
            p[1] = static_cast<std::uint8_t>(i);
            CO_ASSERT_OK(a->send(b_key.public_key(), p));
        }
        // The index checks the order, the size checks for truncation, and the last byte (which the
        // index never overwrites) checks that packets were not mixed together.
        for (int i = 0; i < count; ++i) {
            auto e = co_await next_event(b);
            CO_ASSERT(std::holds_alternative<Packet>(e));
            auto& p = std::get<Packet>(e);
            CO_ASSERT(p.bytes.size() == 1350);
            CO_ASSERT(((p.bytes[0] << 8) | p.bytes[1]) == i);
            CO_ASSERT(p.bytes[1349] == static_cast<std::uint8_t>(i * 7));
        }
    });
    EXPECT_EQ(failure, "");
}

TEST(Relay, AFloodingDeviceDoesNotCrowdOutAnother)
{
    // One thread, and a rate of 100 kB/s with a 400 kB burst: enough for one clip, far less than a flood.
    RelayProcess relay({"--threads", "1", "--rate", "100000", "--burst", "400000"});
    // The flooder and A both send to B, so B's link is shared between the flood and the
    // well-behaved device.
    auto flooder = SecretKey::generate(), a_key = SecretKey::generate(), b_key = SecretKey::generate();
    constexpr int count = 200;
    std::atomic<bool> stop{false};
    // Matches a load line whose dropped_rate starts with a nonzero digit, that is, a nonzero
    // value.
    std::regex dropped("dropped_rate=[1-9]");
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto f = co_await device(ex, relay.address, flooder);
        auto a = co_await device(ex, relay.address, a_key);
        auto b = co_await device(ex, relay.address, b_key);
        // The flood: as fast as the link takes it, until the test is over.
        std::thread flood([&] {
            // Runs on its own OS thread, outside the context, and keeps sending until stop is set.
            // When send() refuses a packet it waits 1 ms and tries again.
            std::vector<std::uint8_t> junk(1350, 0xEE);
            while (!stop)
                if (!f->send(b_key.public_key(), junk)) std::this_thread::sleep_for(1ms);
        });
        // Once the relay is dropping the flooder's packets (its load line says so), A sends a clip.
        for (int i = 0; i < 400 && !std::regex_search(relay.log(), dropped); ++i) co_await sleep_for(50ms);
        EXPECT_TRUE(std::regex_search(relay.log(), dropped)) << "the flood is cut back";
        // Byte 0 holds the low byte of i; with 200 packets it never wraps, so it can be used as
        // the order check.
        for (int i = 0; i < count; ++i) {
            std::vector<std::uint8_t> p(1350, 0xAA);
            p[0] = static_cast<std::uint8_t>(i);
            if (auto r = a->send(b_key.public_key(), p); !r) ADD_FAILURE() << r.error().to_string();
        }
        int from_a = 0;
        // B's events include the flood: anything that is not a packet from A is skipped. A link
        // error ends the loop early, which the count check below then reports.
        while (from_a < count) {
            auto e = co_await b->next();
            if (!e) break;
            auto* p = std::get_if<Packet>(&*e);
            if (!p || p->from != a_key.public_key()) continue;
            EXPECT_EQ(p->bytes[0], static_cast<std::uint8_t>(from_a)) << "A's packets stay in order";
            ++from_a;
        }
        // The flood thread is stopped and joined before the final check, and before the body ends,
        // because it uses f and b_key, which belong to this coroutine.
        stop = true;
        flood.join();
        EXPECT_EQ(from_a, count) << "every packet of the well-behaved device arrives";
    });
    EXPECT_EQ(failure, "");
}

TEST(Relay, NewestLinkOfAKeyReplacesTheOlder)
{
    RelayProcess relay;
    auto a_key = SecretKey::generate(), b_key = SecretKey::generate();
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto old_link = co_await device(ex, relay.address, a_key);
        auto b = co_await device(ex, relay.address, b_key);
        auto new_link = co_await device(ex, relay.address, a_key);
        // Once the same key signs in again, the old client's next() returns an error that names
        // the replacement.
        auto end = co_await old_link->next();
        CO_ASSERT(!end);
        EXPECT_NE(end.error().to_string().find("replaced by a newer link of the same device"), std::string::npos)
            << end.error().to_string();
        CO_ASSERT_OK(b->send(a_key.public_key(), bytes_of("to the new one")));
        auto got = co_await next_event(new_link);
        CO_ASSERT(std::holds_alternative<Packet>(got));
        EXPECT_EQ(std::get<Packet>(got).bytes, bytes_of("to the new one"));
        // The replaced client refuses to send.
        EXPECT_FALSE(old_link->send(b_key.public_key(), bytes_of("late")));
    });
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(relay.log_has("session replaced"));
}

TEST(Relay, AFrameOverTheCapClosesTheLinkWithAClearReason)
{
    RelayProcess relay;
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto link = co_await raw_link(ex, relay.address);
        auto w = co_await sign_in(*link, SecretKey::generate(), wall_clock_ms());
        CO_ASSERT_OK(w);
        // The welcome frame carries the cap that the next frame goes over.
        EXPECT_EQ(w->frame_cap, default_frame_cap);
        // A frame header written by hand: the type byte followed by a two-byte big-endian length,
        // 0x0BB8. Sending it with write() rather than write_frame() puts the oversized frame on
        // the wire.
        std::vector<std::uint8_t> big = {static_cast<std::uint8_t>(FrameType::send), 0x0B, 0xB8};  // 3000 bytes
        big.resize(3 + 3000, 0x55);
        CO_ASSERT_OK(co_await link->write(big));
        EXPECT_EQ(co_await close_reason(*link), "frame of 3000 bytes is over the cap of 2048");
    });
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(relay.log_has("session closed"));
    EXPECT_TRUE(relay.log_has("frame of 3000 bytes is over the cap of 2048"));
}

TEST(Relay, ClosesIdleLinksAndRefusesLinksBeyondItsCap)
{
    // An idle timeout of one second and room for two signed-in sessions.
    RelayProcess relay({"--idle-timeout", "1", "--max-sessions", "2"});
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // A device that keeps its link alive stays; one that goes silent is closed.
        ClientOptions o;
        o.address = relay.address;
        o.key = SecretKey::generate();
        // A keepalive of 200 ms is well under the 1 s idle timeout, so this link should never be
        // idle long enough to be closed.
        o.keepalive = 200ms;
        auto alive = co_await Client::connect(ex, o);
        CO_ASSERT_OK(alive);
        // Signs in by hand and then sends nothing, so the relay closes it as idle.
        auto silent = co_await raw_link(ex, relay.address);
        CO_ASSERT_OK(co_await sign_in(*silent, SecretKey::generate(), wall_clock_ms()));
        EXPECT_EQ(co_await close_reason(*silent), "idle for 1 s");

        // The silent link's place frees up once the relay has closed it.
        auto o2 = o;
        o2.key = SecretKey::generate();
        // Starts as an error so the loop runs at least once. It retries up to 100 times 50 ms
        // apart (about 5 s), because the relay may not have freed the silent link's place yet.
        Result<std::shared_ptr<Client>> second = Error::msg("not tried");
        for (int tries = 0; tries < 100 && !second; ++tries) {
            second = co_await Client::connect(ex, o2);
            if (!second) co_await sleep_for(50ms);
        }
        CO_ASSERT_OK(second);

        // Two signed-in devices are the cap: a third is refused at sign-in.
        auto o3 = o;
        o3.key = SecretKey::generate();
        auto third = co_await Client::connect(ex, o3);
        CO_ASSERT(!third);
        EXPECT_NE(third.error().to_string().find("the relay is at its cap of 2 sessions"), std::string::npos)
            << third.error().to_string();

        // Well past the idle time-out, the keep-alive has held the first link open.
        CO_ASSERT_OK((*alive)->send(o2.key.public_key(), bytes_of("still here")));
        // The silent link's timeout and the retries took more than the 1 s idle time, so this
        // delivery shows the keepalive held alive's session open.
        auto got = co_await next_event(*second);
        CO_ASSERT(std::holds_alternative<Packet>(got));
        EXPECT_EQ(std::get<Packet>(got).bytes, bytes_of("still here"));
    });
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(relay.log_has("reason=\"idle for 1 s\""));
    EXPECT_TRUE(relay.log_has("the relay is at its cap of 2 sessions"));
}

TEST(Relay, NoWorkIsLeftRunningAfterTheServerAndItsDevicesStop)
{
    // In-process: the server and two signed-in devices, one link that never signs in; after stop
    // every task of the server ends, and the runtime runs out of work.
    asio::io_context ctx(2);
    // A self-signed identity from a fresh key; its pinned() value becomes the pin that clients
    // check.
    auto creds = Credentials::self_signed(SecretKey::generate());
    ASSERT_TRUE(creds);
    ServerConfig config;
    config.address = asio::ip::make_address("127.0.0.1");
    auto server = Server::start(ctx.get_executor(), config, *creds);
    ASSERT_TRUE(server) << server.error().to_string();
    // The port is read from the running server, and the pin from the credentials.
    RelayAddress at;
    at.host = "127.0.0.1";
    at.port = (*server)->port();
    at.pin = (*creds)->pinned();
    std::string failure;
    bool ended = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto a = co_await device(ex, at, SecretKey::generate());
        auto b = co_await device(ex, at, SecretKey::generate());
        // A plain TCP connection that never does TLS or signs in, so stop() also has to end a link
        // that is still pending.
        tcp::socket idle(ex);
        co_await idle.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), at.port), asio::use_awaitable);
        CO_ASSERT_OK(a->send(b->public_key(), bytes_of("hi")));
        auto got = co_await next_event(b);
        CO_ASSERT(std::holds_alternative<Packet>(got));
        (*server)->stop();
        // wait() reports whether every server task ended within 5 s; ended stays false otherwise.
        ended = co_await (*server)->wait(5s);
        // The devices learn that the link is gone; their own tasks end with it.
        EXPECT_FALSE(co_await a->next());
        // Closing the clients and waiting for them shows their tasks end too, so nothing is left
        // to keep ctx.run() from returning.
        a->close();
        b->close();
        EXPECT_TRUE(co_await a->wait(5s));
        EXPECT_TRUE(co_await b->wait(5s));
    }, [&](std::exception_ptr e) {
        if (e) failure = describe(e);
    });
    std::thread helper([&] { ctx.run(); });
    // This thread also runs the context; since run() returns only when no work is left, its return
    // shows nothing kept running.
    ctx.run();
    helper.join();  // (ctx.run returns only once no work is left)
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(ended) << "server tasks left running after stop";
}

TEST(Relay, AFloodOfLinksThatNeverSignInKeepsNoDeviceOutAndTheLogSmall)
{
    // Idle TCP links from ten addresses, opened as fast as the relay takes them, far more than it
    // keeps unauthenticated; meanwhile a device restarts again and again and must sign in each time.
    // Only two signed-in sessions are allowed: the flood must not count toward them.
    RelayProcess relay({"--max-sessions", "2", "--max-pending", "64", "--max-pending-per-address", "16",
                        "--auth-timeout", "10", "--log-interval", "1", "--log-burst", "5"});
    // Ten source addresses with at most 16 pending links each could hold 160, more than the 64
    // pending links allowed in total, so both limits come into play.
    constexpr int flood_links = 600;
    std::atomic<int> opened{0};
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        std::atomic<bool> stop{false}, flood_done{false};
        // The sockets are kept in held so every link stays open until the coroutine ends.
        auto flood = [&]() -> asio::awaitable<void> {
            std::vector<tcp::socket> held;
            tcp::endpoint to(asio::ip::make_address(relay.address.host), relay.address.port);
            for (int i = 0; i < flood_links && !stop; ++i) {
                tcp::socket sock(ex);
                sock.open(tcp::v4());
                sock.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0." + std::to_string(2 + i % 10)), 0));
                // as_tuple returns a refused connect as an error code; only links that connected
                // are counted.
                auto [ec] = co_await sock.async_connect(to, asio::as_tuple(asio::use_awaitable));
                if (!ec) {
                    held.push_back(std::move(sock));
                    ++opened;
                }
                // Every 20 attempts it pauses 50 ms, so the flood runs alongside the device
                // restarts instead of finishing before them.
                if (i % 20 == 0) co_await sleep_for(50ms);
            }
            while (!stop) co_await sleep_for(20ms);
        };
        // The handler sets flood_done whether or not the flood threw.
        asio::co_spawn(ex, flood(), [&](std::exception_ptr) { flood_done = true; });
        // other takes one of the two session slots, so each restart of the device below has to get
        // the second one while the flood is going on.
        auto other = co_await device(ex, relay.address, SecretKey::generate());
        auto key = SecretKey::generate();
        // Ten restarts with the same key, each connect allowed 5 s; every one must sign in and get
        // a packet through.
        for (int restart = 0; restart < 10; ++restart) {
            ClientOptions o;
            o.address = relay.address;
            o.key = key;
            o.connect_timeout = 5s;
            auto c = co_await Client::connect(ex, o);
            CO_ASSERT_OK(c);
            // The relay forwards for it, then it goes away as a restarting device does.
            CO_ASSERT_OK((*c)->send(other->public_key(), bytes_of("back")));
            auto got = co_await next_event(other);
            CO_ASSERT(std::holds_alternative<Packet>(got));
            (*c)->close();
            // A short pause before the next restart, as a device coming back would have.
            co_await sleep_for(20ms);
        }
        // Waits up to 500 x 10 ms, about 5 s, for at least 300 links, half the flood, to have
        // opened, so the checks below ran under a real flood.
        EXPECT_TRUE(co_await [&]() -> asio::awaitable<bool> {
            for (int i = 0; i < 500 && opened < flood_links / 2; ++i) co_await sleep_for(10ms);
            co_return opened >= flood_links / 2;
        }()) << opened << " flood links opened";
        // Stops the flood and waits for its coroutine, which captures stop, flood_done and ex by
        // reference, so this body has to outlive it.
        stop = true;
        while (!flood_done) co_await sleep_for(10ms);
    });
    EXPECT_EQ(failure, "");
    // The refusals are summed up, not written one by one.
    EXPECT_TRUE(relay.log_has("links in the last 1 s"));
    auto log = relay.log();
    auto lines = std::count(log.begin(), log.end(), '\n');
    // Fewer than 120 log lines for hundreds of links is the check that the log stays small.
    EXPECT_LT(lines, 120) << log;
    std::cout << "flood: " << opened << " links opened, relay log " << lines << " lines, " << log.size() << " bytes\n";
}

TEST(Relay, AnswersAuthenticProbesWithTheObservedAddressAndIgnoresOthers)
{
    RelayProcess relay;
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto a = co_await device(ex, relay.address, SecretKey::generate());
        // A UDP socket on an ephemeral loopback port, sending to the same port number the relay
        // listens on for TCP.
        udp::socket sock(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        udp::endpoint to(asio::ip::make_address(relay.address.host), relay.address.port);

        ProbeNonce good_nonce{1, 1, 1, 1, 1, 1, 1, 1}, bad_nonce{2, 2, 2, 2, 2, 2, 2, 2};
        ProbeSecret wrong{};
        // Each of these must get no answer: junk bytes, a probe with the wrong secret, a key with
        // no link, and (added below) a real probe missing its last byte.
        std::vector<std::vector<std::uint8_t>> ignored = {
            std::vector<std::uint8_t>(1200, 0xC3),                                        // QUIC-looking junk
            encode_probe(a->public_key(), bad_nonce, wrong),                              // a forged MAC
            encode_probe(SecretKey::generate().public_key(), bad_nonce, a->probe_secret()),  // a key with no link
        };
        // A genuine probe with one byte removed, so only its length is wrong.
        auto truncated = a->probe(bad_nonce);
        truncated.pop_back();
        ignored.push_back(truncated);
        for (auto& d : ignored) sock.send_to(asio::buffer(d), to);
        // The authentic probe is sent last, after every datagram that must be ignored.
        auto probe = a->probe(good_nonce);
        sock.send_to(asio::buffer(probe), to);

        // Datagrams on loopback keep their order: had any of the others been answered, that answer
        // would come first.
        std::array<std::uint8_t, 2048> buf{};
        udp::endpoint from;
        asio::steady_timer timer(ex);
        timer.expires_after(10s);
        auto into = asio::buffer(buf);
        // Races the receive against a 10 s timer; an index of 0 means a datagram arrived first.
        auto got = co_await (sock.async_receive_from(into, from, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        CO_ASSERT(got.index() == 0);
        std::span<const std::uint8_t> answer(buf.data(), std::get<0>(got));
        // The answer carries the endpoint the relay saw this probe come from, which must be this
        // socket's own address and port.
        auto seen = a->read_answer(answer, good_nonce);
        CO_ASSERT(seen.has_value());
        EXPECT_EQ(*seen, sock.local_endpoint());
        // The same answer is rejected under another nonce, so an answer only matches the probe it
        // was sent for.
        EXPECT_FALSE(a->read_answer(answer, bad_nonce));
    });
    EXPECT_EQ(failure, "");
}

TEST(Relay, DevicesRefuseARelayWithoutThePinnedKey)
{
    RelayProcess relay;
    // The real address with its pin replaced by a random key the relay does not hold.
    auto wrong = relay.address;
    wrong.pin = SecretKey::generate().public_key();
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        ClientOptions o;
        o.address = wrong;
        o.key = SecretKey::generate();
        auto c = co_await Client::connect(ex, o);
        CO_ASSERT(!c);
        // The error names the pin the client expected, in hex.
        EXPECT_NE(c.error().to_string().find("not the pinned " + wrong.pin->to_hex()), std::string::npos)
            << c.error().to_string();
    });
    EXPECT_EQ(failure, "");
}

// A relay with a certificate for "localhost" from a test authority, instead of a pinned key.
TEST(Relay, ACertificateFromATrustedAuthorityProvesTheRelayByName)
{
    TempDir pki;
    // Runs a shell command inside the PKI directory and fails the test if it exits with a nonzero
    // status, showing its stderr.
    auto sh = [&](const std::string& cmd) {
        auto r = test::run({"/bin/sh", "-c", "cd '" + pki.path().string() + "' && " + cmd});
        ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
    };
    // A self-signed P-256 CA certificate, valid for two days and marked as a CA allowed to sign
    // certificates.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
       "-subj /CN=test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    // A key and a certificate request for the relay under the name localhost.
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr -subj /CN=localhost");
    // The CA signs the request, adding localhost as a DNS subject alternative name from ext.cnf.
    sh("printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key "
       "-CAcreateserial -out relay.pem -days 2 -extfile ext.cnf");
    // The certificate and its key stand in for the pinned key file.
    RelayProcess relay({}, {"--cert", (pki / "relay.pem").string(), "--cert-key", (pki / "relay.key").string()});
    // With a certificate, the printed address carries no pin.
    EXPECT_FALSE(relay.address.pin) << "the printed address names no key";

    auto by_name = relay.address;
    by_name.host = "localhost";
    auto failure = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        struct Case {
            std::string host;
            std::string trust;
            std::string error;  // empty: signs in
        };
        // Only the right name together with the test CA as the trust file signs in; the IP address
        // fails the name check, and an empty trust file leaves the test CA untrusted.
        const Case cases[] = {
            {"localhost", (pki / "ca.pem").string(), ""},
            {"127.0.0.1", (pki / "ca.pem").string(), "the relay's certificate is not valid"},  // not its name
            {"localhost", "", "the relay's certificate is not valid"},  // the system does not trust the test CA
        };
        // Each case uses a fresh key, so the three sign-ins never replace one another.
        for (const auto& c : cases) {
            ClientOptions o;
            o.address = by_name;
            o.address.host = c.host;
            o.key = SecretKey::generate();
            o.trust_file = c.trust;
            auto client = co_await Client::connect(ex, o);
            if (c.error.empty()) {
                EXPECT_TRUE(client) << c.host << ": " << client.error().to_string();
            } else {
                CO_ASSERT(!client);
                EXPECT_NE(client.error().to_string().find(c.error), std::string::npos)
                    << c.host << ": " << client.error().to_string();
            }
        }
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace karvo::relay
