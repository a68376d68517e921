// Figures for the QUIC endpoint between endpoints in one process, on loopback of a private network
// namespace: handshake, small-message latency, a 256 KiB clip, fan-out, memory.
#include "mesh/harness.hpp"
#include "stats.hpp"
#include "support/netns.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace karvo;
using namespace karvo::test;
using Clock = std::chrono::steady_clock;
using bench::Stats;

namespace {

// Resident set of this process in KiB, from /proc/self/status, or -1 if the line is absent.
long rss_kib()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Takes the next incoming unidirectional stream on c and reads it to the end, passing 1 << 20 (1
// MiB), above the largest message sent here (256 KiB). An accept error becomes the result.
asio::awaitable<Result<std::string>> receive_one(const ep::Connection& c)
{
    auto st = co_await c.accept_uni();
    if (!st) co_return std::move(st).error();
    co_return co_await st->read_to_end(1 << 20);
}

void check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

int main()
{
    if (!entered_private_network()) return 1;
    // Memory is sampled three times: at start, after 11 endpoints (a plus 10 peers) and after 10
    // connections. The differences give the figures printed at the end.
    long rss_start = rss_kib();
    Net net(2);
    auto a = net.node();
    std::vector<Node> peers;
    for (int i = 0; i < 10; ++i) peers.push_back(net.node());
    long rss_endpoints = rss_kib();
    long rss_connected = 0;

    auto failure = net.run(
        [&]() -> asio::awaitable<void> {
            auto& b = peers[0];
            // Memory first, before large clips leave freed blocks in the allocator.
            std::vector<ep::Connection> out, in;
            // Each connect from a is paired with the peer's next incoming connection, so out[i]
            // and in[i] are the two ends of one connection.
            for (auto& p : peers) {
                auto ci = co_await a.ep->connect_at(p.pk(), p.addr);
                check(static_cast<bool>(ci), "connect failed");
                out.push_back(*ci);
                in.push_back(co_await p.next_incoming());
            }
            rss_connected = rss_kib();
            {
                Stats hs;
                // Times 100 fresh connections to b until connect_at returns. b's incoming side is
                // taken each time, and the connection is closed before the next round.
                for (int i = 0; i < 100; ++i) {
                    auto t0 = Clock::now();
                    auto c = co_await a.ep->connect_at(b.pk(), b.addr);
                    hs.add(Clock::now() - t0);
                    check(static_cast<bool>(c), "handshake failed");
                    auto s = co_await b.next_incoming();
                    c->close(0, "done");
                }
                hs.print("handshake (confirmed at dialler)", 3.0);
            }

            // Reuses the first connection of the memory phase, which is already established.
            auto c = std::optional<ep::Connection>(out[0]);
            auto s = in[0];
            {
                Stats small;
                auto msg = bytes(std::string(100, 's'));
                for (int i = 0; i < 300; ++i) {
                    auto t0 = Clock::now();
                    // The send runs as its own task so the read can proceed at the same time. The
                    // timer stops when the reader has the whole message. The send's completion is
                    // awaited after timing, so rounds do not overlap.
                    auto sent = start(co_await asio::this_coro::executor, c->send_uni(msg));
                    auto got = co_await receive_one(s);
                    small.add(Clock::now() - t0);
                    check(got && got->size() == 100, "small message lost");
                    co_await sent.receive();
                }
                small.print("warm 100-byte clip, send to read", 0.5);
            }
            {
                Stats big;
                auto msg = bytes(std::string(256 * 1024, 'b'));
                for (int i = 0; i < 30; ++i) {
                    auto t0 = Clock::now();
                    auto sent = start(co_await asio::this_coro::executor, c->send_uni(msg));
                    auto got = co_await receive_one(s);
                    big.add(Clock::now() - t0);
                    check(got && got->size() == msg->size(), "large clip lost");
                    co_await sent.receive();
                }
                big.print("256 KiB clip, send to read", 5.0);
            }
            {
                Stats fan;
                auto msg = bytes(std::string(1000, 'f'));
                auto ex = co_await asio::this_coro::executor;
                // Each round arms reads on all 10 receiving ends before any send starts. The round
                // is timed until every message has been read, and the sends are awaited after
                // timing.
                for (int round = 0; round < 100; ++round) {
                    auto t0 = Clock::now();
                    std::vector<OneShotReceiver<Result<std::string>>> reads;
                    for (auto& conn : in) reads.push_back(start(ex, receive_one(conn)));
                    std::vector<OneShotReceiver<Result<void>>> sends;
                    for (auto& conn : out) sends.push_back(start(ex, conn.send_uni(msg)));
                    for (auto& r : reads) {
                        auto got = co_await r.receive();
                        check(got && *got && (*got)->size() == 1000, "fan-out message lost");
                    }
                    fan.add(Clock::now() - t0);
                    for (auto& sd : sends) co_await sd.receive();
                }
                fan.print("1000-byte clip to 10 peers", 0);
            }
        },
        300s);
    // net.run returns an empty string on success and a description otherwise.
    if (!failure.empty()) {
        std::fprintf(stderr, "benchmark failed: %s\n", failure.c_str());
        return 1;
    }
    // Per-endpoint cost = endpoint delta / 11. Per connection end = connection delta / 20, because
    // 10 connections have 20 ends in this process. For example, 22000 KiB / 20 = 1100 KiB.
    std::printf("resident memory: process at start %ld KiB; 11 endpoints +%ld KiB (%.0f KiB each);\n"
                "  10 connections (both ends in this process) +%ld KiB (about %.0f KiB per connection end)\n",
                rss_start, rss_endpoints - rss_start, (rss_endpoints - rss_start) / 11.0,
                rss_connected - rss_endpoints, (rss_connected - rss_endpoints) / 20.0);
    // One endpoint's share plus 10 connection ends: delta/20 × 10 = connection delta / 2.
    std::printf("  an endpoint with 10 connections: about %.0f KiB\n",
                (rss_endpoints - rss_start) / 11.0 + (rss_connected - rss_endpoints) / 2.0);
    return 0;
}
