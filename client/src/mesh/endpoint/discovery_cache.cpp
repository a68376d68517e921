/*
 * Ranks a received record's addresses into a best-first endpoint list and keeps, per key, the
 * newest record's endpoints with an expiry. `rank_addresses` turns a parsed record into the
 * endpoint list that `DiscoveryCache::store` then keeps. `store` accepts a record only when
 * `is_newer` agrees, so timestamps per key only rise. `fresh` answers with what is held until the
 * entry's expiry. The cache reads no clock: every time comes in from the caller.
 */
#include "mesh/endpoint/discovery_cache.hpp"

#include <algorithm>

namespace karvo::mesh::endpoint {

using udp = boost::asio::ip::udp;

namespace {

// Lower is better. The sender's own family before the other adds `other_family` to each rank.
constexpr int rank_source = 0, rank_same_subnet = 2, rank_other = 4, other_family = 1;

}  // namespace

std::vector<udp::endpoint> rank_addresses(const lan::Record& r, const lan::IpAddress& source,
                                          const Interface* receiving, unsigned ifindex)
{
    // With no interface known, whether the sender's address is loopback decides whether loopback
    // addresses may be used.
    const bool via_loopback = receiving ? receiving->loopback : is_loopback(source);
    struct Ranked {
        int rank;
        udp::endpoint ep;
    };
    std::vector<Ranked> ranked;
    for (const auto& a : r.addresses) {
        const std::uint16_t port = a.v6 ? r.port_v6 : r.port_v4;
        // An address whose family has port 0 cannot be reached, so it is dropped rather than
        // ranked last.
        if (port == 0 || (is_loopback(a) && !via_loopback)) continue;
        int rank = rank_other;
        if (a == source) {
            rank = rank_source;
        } else if (receiving) {
            for (const auto& mine : receiving->addrs)
                if (same_prefix(a, mine.addr, mine.prefix)) rank = rank_same_subnet;
        }
        if (a.v6 != source.v6) rank += other_family;
        // Only link-local IPv6 needs a scope; every other address gets scope 0.
        ranked.push_back({rank, udp::endpoint(to_asio(a, is_link_local_v6(a) ? ifindex : 0), port)});
    }
    // A stable sort keeps the record's own address order among equal ranks.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) { return x.rank < y.rank; });
    std::vector<udp::endpoint> out;
    for (auto& x : ranked) out.push_back(x.ep);
    return out;
}

bool DiscoveryCache::is_newer(const PublicKey& key, std::uint64_t timestamp_ms) const
{
    auto it = entries_.find(key);
    return it == entries_.end() || timestamp_ms > it->second.timestamp_ms;
}

bool DiscoveryCache::store(const PublicKey& key, std::uint64_t timestamp_ms, std::chrono::seconds ttl,
                           std::vector<udp::endpoint> endpoints, Clock::time_point now,
                           const std::function<bool(const PublicKey&)>& pinned)
{
    if (!is_newer(key, timestamp_ms)) return false;
    Entry e;
    e.timestamp_ms = timestamp_ms;
    e.received = now;
    // The sender's TTL is capped: a TTL of 7200 s still expires 3600 s after `now`.
    e.expires = now + std::min(ttl, std::chrono::seconds(max_kept_ttl));
    e.endpoints = std::move(endpoints);
    entries_[key] = std::move(e);
    // Evicts by oldest `received`, skipping pinned keys. If every other entry is pinned, the entry
    // just stored can be the one removed, and true is still returned.
    while (entries_.size() > max_entries_) {
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (pinned && pinned(it->first)) continue;
            if (victim == entries_.end() || it->second.received < victim->second.received) victim = it;
        }
        // Only pinned entries remain, so the cache stays above `max_entries_`.
        if (victim == entries_.end()) break;
        entries_.erase(victim);
    }
    return true;
}

std::vector<udp::endpoint> DiscoveryCache::fresh(const PublicKey& key, Clock::time_point now) const
{
    auto it = entries_.find(key);
    // Expiry is exclusive: at `now == expires` the record is already stale. A goodbye record
    // yields an empty list either way.
    if (it == entries_.end() || now >= it->second.expires) return {};
    return it->second.endpoints;
}

}  // namespace karvo::mesh::endpoint
