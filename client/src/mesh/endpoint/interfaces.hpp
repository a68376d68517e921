// This host's network interfaces and their addresses, as LAN discovery (which joins multicast groups
// on them and announces their addresses) and traversal (which tells peers where our sockets are)
// both need them, plus the address arithmetic they share.
#pragma once

#include "mesh/endpoint/discovery_record.hpp"

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace karvo::mesh::endpoint {

struct IfAddr {
    lan::IpAddress addr;
    int prefix = 0;
    friend auto operator<=>(const IfAddr&, const IfAddr&) = default;
};

struct Interface {
    unsigned index = 0;
    std::string name;
    bool loopback = false;
    std::vector<IfAddr> addrs;  // sorted
    bool has(bool v6) const;
    friend bool operator==(const Interface&, const Interface&) = default;
};

// Interfaces that are up, running and can carry multicast, with their addresses, by index.
std::vector<Interface> enumerate_interfaces();

// This host's unicast addresses on interfaces that are up (not loopback, not link-local).
std::vector<boost::asio::ip::address> local_unicast_addresses();

bool is_loopback(const lan::IpAddress& a);
bool is_link_local_v6(const lan::IpAddress& a);
// Whether the first `prefix` bits of `a` and `b` agree (never across families).
bool same_prefix(const lan::IpAddress& a, const lan::IpAddress& b, int prefix);
lan::IpAddress from_asio(const boost::asio::ip::address& a);
// `scope`: the interface index a link-local IPv6 address gets.
boost::asio::ip::address to_asio(const lan::IpAddress& a, unsigned scope = 0);

}  // namespace karvo::mesh::endpoint
