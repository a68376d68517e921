// The relayed path: QUIC packets to and from peers that travel over the endpoint's one link to the
// relay, addressed by device key.
//
// The transport addresses paths by socket address, so every peer key gets a stable synthetic one:
// an IPv6 address in the discard-only block 100::/64 (RFC 6666) whose low 64 bits are a hash of the
// key, with port 1. This endpoint's own key gives the local address of every relayed path. No packet
// is ever sent to these addresses over a socket; they only name relayed paths to ngtcp2, which
// compares and copies them.
//
// What the relay says about a packet's source picks the path only. Who the peer is, the TLS
// handshake proves as on any path.
//
// The link is reconnected, with a growing pause, whenever it drops or cannot be made.
#pragma once

#include "base/crypto.hpp"
#include "base/task_group.hpp"
#include "mesh/endpoint/endpoint.hpp"
#include "mesh/endpoint/path.hpp"
#include "mesh/endpoint/traversal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace karvo::relay {
class Client;
}

namespace karvo::mesh::endpoint {

namespace asio = boost::asio;
using udp = asio::ip::udp;


class RelayPath : public PacketPath, public std::enable_shared_from_this<RelayPath> {
public:
    // The largest packet sent over the relay; the default frame cap of a relay carries it.
    static constexpr std::size_t max_packet = 1452;
    // Keys remembered for addresses at most; the least recently used one goes first.
    static constexpr std::size_t max_known_keys = 4096;

    static std::shared_ptr<RelayPath> create(asio::strand<asio::any_io_executor> strand, RelayConfig config,
                                             SecretKey key);

    // Starts keeping the link up; received packets go to `sink` until close().
    void start(std::weak_ptr<PacketSink> sink);

    // The path's local address (this endpoint's key) and the one standing for `key`; the key is
    // remembered so packets to that address find it.
    udp::endpoint local_address() const { return local_; }
    udp::endpoint address_for(const PublicKey& key);

    // Signed in to the relay right now. Any thread.
    bool is_up() const { return up_.load(); }

    // A fresh address probe and where to send it (the relay's UDP port) from the QUIC socket;
    // nullopt while the link is down. Only the answer to the latest probe is accepted.
    struct ProbeOut {
        udp::endpoint to;
        std::vector<std::uint8_t> bytes;
    };
    std::optional<ProbeOut> make_probe();
    // The address the relay saw our QUIC socket at, when `datagram` is its answer to our probe.
    std::optional<udp::endpoint> read_answer(std::span<const std::uint8_t> datagram) const;

    SendResult send(const ngtcp2_addr& local, const ngtcp2_addr& remote, std::span<const std::uint8_t> bytes,
                    std::uint8_t ecn) override;
    // The link's queue never makes a sender wait: a packet that does not fit is dropped.
    void notify_writable(std::function<void()>) override {}
    std::size_t max_datagram() const override { return max_packet; }
    void close() override;
    // After close: true once the link task (and the relay client's own) ended, false when `limit`
    // passed first.
    asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

private:
    RelayPath(asio::strand<asio::any_io_executor> strand, RelayConfig config, SecretKey key);
    static asio::awaitable<void> run(std::shared_ptr<RelayPath> self);
    asio::awaitable<void> serve(std::shared_ptr<relay::Client> client);
    void deliver(const PublicKey& from, std::span<const std::uint8_t> bytes);
    void unreachable(const PublicKey& key);
    std::optional<PublicKey> key_at(const ngtcp2_addr& a);

    using Host = std::array<std::uint8_t, 8>;  // the low 64 bits of a synthetic address
    struct Known {
        PublicKey key;
        std::uint64_t used = 0;
    };

    asio::strand<asio::any_io_executor> strand_;
    RelayConfig config_;
    SecretKey key_;
    udp::endpoint local_;
    std::weak_ptr<PacketSink> sink_;
    std::shared_ptr<relay::Client> client_;  // while signed in
    asio::steady_timer retry_timer_;
    asio::cancellation_signal connect_cancel_;
    std::map<Host, Known> known_;
    std::array<std::uint8_t, 8> probe_nonce_{};
    std::uint64_t clock_ = 0;  // for least-recently-used order in known_
    bool closed_ = false;
    std::atomic<bool> up_{false};
    TaskGroup tasks_;  // the link task
};

}  // namespace karvo::mesh::endpoint
