// What LAN discovery keeps and in which order, on the test's own clock.
#include "mesh/endpoint/discovery_cache.hpp"

#include <gtest/gtest.h>

using namespace karvo;
using namespace karvo::mesh::endpoint;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Converts text to the lan::IpAddress that records and interfaces hold, while at() builds the
// endpoints that the cache returns, so results compare directly.
lan::IpAddress ip(const char* text) { return from_asio(asio::ip::make_address(text)); }
udp::endpoint at(const char* text, std::uint16_t port) { return {asio::ip::make_address(text), port}; }

TEST(DiscoveryCache, KeepsTheNewestRecordUntilItExpires)
{
    DiscoveryCache cache(8);
    auto key = SecretKey::generate().public_key();
    // Every call takes the time as an argument, so the test alone decides when records expire.
    const auto t0 = DiscoveryCache::Clock::time_point{} + 1000h;
    EXPECT_TRUE(cache.fresh(key, t0).empty());
    ASSERT_TRUE(cache.store(key, 500, 120s, {at("192.0.2.1", 1)}, t0));

    struct Case {
        const char* what;
        std::uint64_t stamp;
        bool kept;
    } cases[] = {{"older (a replay)", 499, false}, {"the same stamp", 500, false}, {"newer", 501, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(cache.is_newer(key, c.stamp), c.kept) << c.what;
        EXPECT_EQ(cache.store(key, c.stamp, 120s, {at("192.0.2.2", 2)}, t0), c.kept) << c.what;
    }
    // One second before the 120s TTL runs out, the newest addresses are still returned; at exactly
    // 120s they are not, so the bound is exclusive.
    EXPECT_EQ(cache.fresh(key, t0 + 119s), std::vector<udp::endpoint>{at("192.0.2.2", 2)});
    EXPECT_TRUE(cache.fresh(key, t0 + 120s).empty()) << "expired with its TTL";

    // A goodbye is a newer record without addresses; a TTL past the cap is cut to it.
    ASSERT_TRUE(cache.store(key, 600, 120s, {}, t0));
    EXPECT_TRUE(cache.fresh(key, t0).empty());
    // A year-long TTL; the two checks below show it is cut to max_kept_ttl, with the same
    // exclusive boundary.
    ASSERT_TRUE(cache.store(key, 700, std::chrono::hours(24 * 365), {at("192.0.2.3", 3)}, t0));
    EXPECT_FALSE(cache.fresh(key, t0 + DiscoveryCache::max_kept_ttl - 1s).empty());
    EXPECT_TRUE(cache.fresh(key, t0 + DiscoveryCache::max_kept_ttl).empty());
}

TEST(DiscoveryCache, WhenFullTheOldestUnpinnedEntryGoes)
{
    // There is room for four entries. Ten stores one second apart, with keys[1] pinned by the
    // predicate, leave keys[1] and the three newest: 7, 8 and 9.
    DiscoveryCache cache(4);
    std::vector<PublicKey> keys;
    const auto t0 = DiscoveryCache::Clock::time_point{} + 1000h;
    for (int i = 0; i < 10; ++i) {
        keys.push_back(SecretKey::generate().public_key());
        // keys[1] is being resolved: it stays whatever its age.
        cache.store(keys.back(), 1, 120s, {at("192.0.2.1", static_cast<std::uint16_t>(i + 1))}, t0 + i * 1s,
                    [&](const PublicKey& k) { return k == keys[1]; });
    }
    EXPECT_EQ(cache.size(), 4u);
    const auto now = t0 + 10s;
    EXPECT_FALSE(cache.fresh(keys[1], now).empty());
    for (int i : {7, 8, 9}) EXPECT_FALSE(cache.fresh(keys[i], now).empty()) << i;
    for (int i : {0, 2, 3, 4, 5, 6}) EXPECT_TRUE(cache.fresh(keys[i], now).empty()) << i;
}

TEST(DiscoveryCache, AddressesAreRankedFromTheSenderOutwards)
{
    Interface eth;
    eth.index = 3;
    eth.addrs = {{ip("192.0.2.1"), 24}, {ip("2001:db8::1"), 64}};
    Interface lo;
    lo.index = 1;
    lo.loopback = true;
    lo.addrs = {{ip("127.0.0.1"), 8}};

    lan::Record r;
    r.port_v4 = 4000;
    r.port_v6 = 6000;
    // The record holds one IPv4 address off every subnet, a loopback address, two on eth's IPv4
    // subnet, one on eth's IPv6 subnet, a link-local address and one address off the IPv6 subnet.
    r.addresses = {ip("10.9.9.9"), ip("127.0.0.1"), ip("192.0.2.7"), ip("192.0.2.8"), ip("2001:db8::7"),
                   ip("fe80::7"), ip("2001:db9::7")};
    struct Case {
        const char* what;
        const char* source;
        const Interface* receiving;
        std::vector<udp::endpoint> want;
    } cases[] = {
        {"heard on the LAN over IPv4",
         "192.0.2.8",
         &eth,
         {at("192.0.2.8", 4000), at("192.0.2.7", 4000), at("2001:db8::7", 6000), at("10.9.9.9", 4000),
          at("fe80::7%3", 6000), at("2001:db9::7", 6000)}},
        {"heard on the LAN over IPv6",
         "2001:db8::7",
         &eth,
         {at("2001:db8::7", 6000), at("192.0.2.7", 4000), at("192.0.2.8", 4000), at("fe80::7%3", 6000),
          at("2001:db9::7", 6000), at("10.9.9.9", 4000)}},
        {"heard over loopback: its loopback address counts",
         "127.0.0.1",
         &lo,
         {at("127.0.0.1", 4000), at("10.9.9.9", 4000), at("192.0.2.7", 4000), at("192.0.2.8", 4000),
          at("2001:db8::7", 6000), at("fe80::7%1", 6000), at("2001:db9::7", 6000)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rank_addresses(r, ip(c.source), c.receiving, c.receiving->index), c.want) << c.what;

    // A family without a port is not reachable.
    r.port_v6 = 0;
    EXPECT_EQ(rank_addresses(r, ip("192.0.2.8"), &eth, eth.index).size(), 3u);
}

}  // namespace
