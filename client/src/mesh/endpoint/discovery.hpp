// LAN discovery: finds the UDP addresses of a key's endpoint on the local network with multicast DNS.
//
// Each device announces a record signed with its own key (see discovery_record.hpp) on every
// multicast-capable interface, to 224.0.0.251 and ff02::fb port 5353 only, which never leave the link:
// when it becomes active and has ports, twice one second apart, whenever its interfaces or addresses
// change, and about every `announce_interval`. A device that resolves a key without a fresh record
// asks for it; the device holding that key answers at once (at most once per `min_resend`, later
// ones wait for the end of that window). discovery_schedule.hpp has the timing, discovery_cache.hpp
// what is kept and in which order, interfaces.hpp the interfaces.
//
// An inactive lookup (nobody is allowed to reach us) neither announces nor answers; it can still ask.
// Received records are kept only for keys someone is resolving or that `accept` lets in, are checked
// against their signature, and lose to newer ones from the same key.
//
// Interfaces are enumerated again on every netlink notice of a link or address change, and
// periodically. The lookup must be created and run in one network namespace.
//
// Several processes on one host share port 5353 (SO_REUSEADDR/SO_REUSEPORT) and hear each other
// through multicast loopback; other mDNS traffic on the port is ignored.
#pragma once

#include "mesh/endpoint/endpoint.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace karvo::mesh::endpoint {

struct LanDiscoveryOptions {
    SecretKey key;
    // Which keys' records are kept besides those being resolved; empty: every key (the cache is bounded).
    // Called on the lookup's strand; must be thread-safe and quick.
    std::function<bool(const PublicKey&)> accept;
    bool active = false;
    std::uint16_t port = 5353;  // of the multicast groups and of our sockets
    bool ipv4 = true, ipv6 = true;

    std::chrono::milliseconds resolve_timeout{1000};  // how long resolve() waits for an answer
    std::chrono::milliseconds query_retry{250};       // first re-ask; doubles after each
    std::chrono::milliseconds announce_interval{60000};
    std::chrono::seconds record_ttl{120};
    bool watch_netlink = true;                         // rescan as soon as the kernel reports a change
    std::chrono::milliseconds rescan_interval{30000};  // and in any case this often
    std::chrono::milliseconds min_resend{1000};        // between two of our responses on the link
    std::chrono::seconds max_clock_skew{900};          // records stamped further from our clock are dropped
    std::size_t max_cache_entries = 128;
};

class LanDiscovery final : public AddressLookup {
public:
    struct Impl;

    // Opens the sockets (when neither family can be opened, fails) and starts listening.
    static Result<std::shared_ptr<LanDiscovery>> create(const asio::any_io_executor& ex, LanDiscoveryOptions options);
    ~LanDiscovery() override;

    asio::awaitable<std::vector<udp::endpoint>> resolve(PublicKey key) override;
    void publish(std::uint16_t port_v4, std::uint16_t port_v6) override;
    void shutdown() override;
    // After shutdown: true once the lookup's tasks have ended, false when `limit` passed first.
    asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

    // Whether we announce and answer: on while at least one device is allowed to reach us.
    void set_active(bool active);

    // Fresh cached addresses of `key`, best first, without asking the network.
    std::vector<udp::endpoint> cached(const PublicKey& key) const;

private:
    explicit LanDiscovery(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace karvo::mesh::endpoint
