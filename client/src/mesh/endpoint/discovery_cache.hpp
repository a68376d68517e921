// What LAN discovery learned: the newest verified record of each key, best address first. A plain
// container: it neither receives nor checks signatures nor reads a clock; the lookup stores what
// passed its checks and asks with the current time.
#pragma once

#include "mesh/endpoint/discovery_record.hpp"
#include "mesh/endpoint/interfaces.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace karvo::mesh::endpoint {

// Best first: the address the record came from, then addresses on the receiving interface's subnets,
// then the rest; the sender's own family before the other within each. Loopback addresses only count
// when the record arrived over loopback; link-local IPv6 ones get the receiving interface as scope.
// `receiving`: the interface with index `ifindex`, when known.
std::vector<boost::asio::ip::udp::endpoint> rank_addresses(const lan::Record& r, const lan::IpAddress& source,
                                                           const Interface* receiving, unsigned ifindex);

class DiscoveryCache {
public:
    using Clock = std::chrono::steady_clock;
    // A sender cannot make us keep a record longer than this, whatever its TTL says.
    static constexpr std::chrono::seconds max_kept_ttl{3600};

    explicit DiscoveryCache(std::size_t max_entries) : max_entries_(max_entries) {}

    // Whether a record of `key` stamped `timestamp_ms` would be news: nothing from that key, or
    // only older records. Repeats, replays and records out of order are not.
    bool is_newer(const PublicKey& key, std::uint64_t timestamp_ms) const;
    // Keeps a checked record of `key` received at `now` (an empty list: the device said goodbye).
    // When the cache is full, the entry received longest ago goes, unless `pinned` keeps it.
    // False when the record was not newer than the one held.
    bool store(const PublicKey& key, std::uint64_t timestamp_ms, std::chrono::seconds ttl,
               std::vector<boost::asio::ip::udp::endpoint> endpoints, Clock::time_point now,
               const std::function<bool(const PublicKey&)>& pinned = {});
    // The addresses of `key` if its record has not expired at `now`; empty otherwise.
    std::vector<boost::asio::ip::udp::endpoint> fresh(const PublicKey& key, Clock::time_point now) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::uint64_t timestamp_ms = 0;  // the newest we accepted
        Clock::time_point received, expires;
        std::vector<boost::asio::ip::udp::endpoint> endpoints;
    };
    std::size_t max_entries_;
    std::map<PublicKey, Entry> entries_;
};

}  // namespace karvo::mesh::endpoint
