// Figures for the relay: a relay and its devices in one process, on loopback of a private network
// namespace. Sign-in time, the round trip of a small packet device -> relay -> device and back, and
// the throughput of 1350-byte packets (what a clip becomes) with the rate limit lifted.
#include "base/runtime.hpp"
#include "relay/client.hpp"
#include "relay/server.hpp"
#include "support/netns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace karvo;
using namespace karvo::relay;
using Clock = std::chrono::steady_clock;

namespace {

double pct(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

asio::awaitable<std::shared_ptr<Client>> device(asio::any_io_executor ex, RelayAddress at)
{
    ClientOptions o;
    o.address = std::move(at);
    o.key = SecretKey::generate();
    o.outgoing_bytes = 4 << 20;
    auto c = co_await Client::connect(ex, std::move(o));
    if (!c) throw std::runtime_error(c.error().to_string());
    co_return *c;
}

asio::awaitable<Packet> packet(std::shared_ptr<Client> c)
{
    for (;;) {
        auto e = co_await c->next();
        if (!e) throw std::runtime_error(e.error().to_string());
        if (auto* p = std::get_if<Packet>(&*e)) co_return std::move(*p);
    }
}

asio::awaitable<void> count_packets(std::shared_ptr<Client> c, std::atomic<long>* n)
{
    for (;;) {
        auto e = co_await c->next();
        if (!e) co_return;
        ++*n;
    }
}

asio::awaitable<void> bench(asio::any_io_executor ex, RelayAddress at)
{
    std::vector<double> signin;
    for (int i = 0; i < 20; ++i) {
        auto t = Clock::now();
        auto c = co_await device(ex, at);
        signin.push_back(ms_since(t));
    }
    std::printf("%-30s median %8.3f ms  p90 %8.3f ms  (n=%zu)\n", "sign-in (TCP+TLS+challenge)", pct(signin, 0.5),
                pct(signin, 0.9), signin.size());

    auto a = co_await device(ex, at);
    auto b = co_await device(ex, at);
    std::vector<std::uint8_t> small(100, 1);
    std::vector<double> rtt;
    for (int i = 0; i < 500; ++i) {
        auto t = Clock::now();
        if (!a->send(b->public_key(), small)) throw std::runtime_error("send failed");
        auto p = co_await packet(b);
        if (!b->send(a->public_key(), p.bytes)) throw std::runtime_error("send failed");
        co_await packet(a);
        rtt.push_back(ms_since(t));
    }
    std::printf("%-30s median %8.3f ms  p90 %8.3f ms  p99 %8.3f ms  (n=%zu)\n", "round trip, 100 B", pct(rtt, 0.5),
                pct(rtt, 0.9), pct(rtt, 0.99), rtt.size());

    // A clip: 200 packets sent at once, all delivered (the relay's queues hold a clip whole).
    std::vector<std::uint8_t> big(1350, 2);
    {
        auto t = Clock::now();
        for (int i = 0; i < 200; ++i)
            if (!a->send(b->public_key(), big)) throw std::runtime_error("send failed");
        for (int i = 0; i < 200; ++i) co_await packet(b);
        double ms = ms_since(t);
        std::printf("%-30s 200 x 1350 B in %8.1f ms: %7.1f MB/s\n", "burst (a 256 KiB clip)", ms, 200 * 1350.0 / 1e3 / ms);
    }

    // A stream for two seconds, as fast as the link towards the relay takes it. The relay drops what
    // its queue for the receiver cannot hold (QUIC's congestion control would slow down instead).
    std::atomic<long> received{0};
    asio::co_spawn(ex, count_packets(b, &received), asio::detached);
    asio::steady_timer pause(ex);
    long sent = 0;
    auto t = Clock::now();
    while (Clock::now() - t < std::chrono::seconds(2)) {
        if (a->send(b->public_key(), big)) {
            ++sent;
            continue;
        }
        pause.expires_after(std::chrono::microseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
    }
    pause.expires_after(std::chrono::milliseconds(500));  // let what is in flight arrive
    co_await pause.async_wait(asio::use_awaitable);
    double secs = 2.0;
    std::printf("%-30s sent %7.1f MB/s, delivered %7.1f MB/s (%ld of %ld packets)\n", "stream, 1350 B packets",
                static_cast<double>(sent) * 1350 / 1e6 / secs, static_cast<double>(received.load()) * 1350 / 1e6 / secs,
                received.load(), sent);
    b->close();
}

}  // namespace

int main()
{
    if (!test::entered_private_network()) return 1;
    auto key = SecretKey::generate();
    auto creds = Credentials::self_signed(key);
    if (!creds) {
        std::fprintf(stderr, "%s\n", creds.error().to_string().c_str());
        return 1;
    }
    asio::io_context relay_io(1), device_io(1);
    ServerConfig cfg;
    cfg.address = asio::ip::make_address("127.0.0.1");
    cfg.limits.rate = 1e12;  // measure the relay, not its limit
    cfg.limits.burst = 1 << 30;
    auto server = Server::start(relay_io.get_executor(), cfg, *creds);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().to_string().c_str());
        return 1;
    }
    RelayAddress at{"127.0.0.1", (*server)->port(), key.public_key()};
    // The relay on its own thread, the devices on another: as on two machines, minus the network.
    std::thread relay_thread([&] {
        auto guard = asio::make_work_guard(relay_io);
        relay_io.run();
    });
    std::string failure;
    asio::co_spawn(device_io, bench(device_io.get_executor(), at), [&](std::exception_ptr e) {
        if (e) failure = describe(e);
        device_io.stop();
    });
    device_io.run();
    (*server)->stop();
    relay_io.stop();
    relay_thread.join();
    if (!failure.empty()) {
        std::fprintf(stderr, "failed: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}
