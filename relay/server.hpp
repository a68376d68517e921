// karvo-relay: devices keep one TLS link each; the relay forwards their (already end-to-end
// encrypted) QUIC packets by destination key and tells each device, over UDP, the address it sees
// the device's QUIC socket at.
#pragma once

#include "base/error.hpp"
#include "relay/identity.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace karvo::relay {

struct Limits {
    std::size_t frame_cap = 2048;                 // bytes of one frame's payload
    std::size_t max_sessions = 4096;              // signed-in devices at once
    // Links not signed in yet have a cap of their own, so idle or slow links never keep a device
    // from signing in: when it is full, the oldest such link is closed to make room for the new.
    // One address may hold only a few of them.
    std::size_t max_pending = 1024;
    std::size_t max_pending_per_address = 32;
    std::chrono::milliseconds idle_timeout{60000};  // a link with no frame for this long is closed
    std::chrono::milliseconds auth_timeout{10000};  // from accept to signed in (TCP, TLS and sign-in)
    std::chrono::milliseconds auth_window{120000};  // a sign-in's timestamp may be this far off our clock
    double rate = 4.0 * 1024 * 1024;              // bytes per second one device may send on average
    std::size_t burst = 1024 * 1024;              // ... and at once
    // Waiting for one receiving device: per sender, and from all senders together. A 256 KiB clip
    // is about 200 packets of 1350 bytes with QUIC's overhead, ~280 KB; the share per sender holds it
    // with room for acknowledgements and retransmissions.
    std::size_t queue_per_sender = 512 * 1024;
    std::size_t queue_total = 4 * 1024 * 1024;
    std::chrono::seconds stats_interval{60};      // how often the load is logged
    // Refused links are logged one by one up to this many per interval; the rest are summed up at
    // the interval's end ("refused 3127 links in the last 10 s: ...").
    std::size_t log_burst = 10;
    std::chrono::seconds log_interval{10};
};

struct ServerConfig {
    boost::asio::ip::address address = boost::asio::ip::make_address("0.0.0.0");
    std::uint16_t port = 0;  // TCP and UDP; 0 picks a free one
    Limits limits;
};

// Counters since the start, for the load log and tests.
struct Stats {
    std::atomic<std::uint64_t> links{0}, signed_in{0}, refused{0}, crowded_out{0}, packets{0}, bytes{0}, dropped_rate{0},
        dropped_queue{0}, not_connected{0}, probes_answered{0}, datagrams_ignored{0};
};

class Server {
public:
    // Binds TCP and UDP on the port and starts serving on `ex` (any number of threads may run it).
    static Result<std::shared_ptr<Server>> start(boost::asio::any_io_executor ex, ServerConfig config,
                                                std::shared_ptr<Credentials> credentials);
    ~Server();

    std::uint16_t port() const;
    std::size_t sessions() const;
    const Stats& stats() const;

    // Stops accepting and closes every link, each with a close frame saying so.
    void stop();
    // After stop: lets the close frames leave, cancels whatever still runs, and returns true once
    // every task of the server has ended, false when `limit` passed first.
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace karvo::relay
