/*
 * Address helpers shared by both platforms' interface lists: telling loopback and IPv6 link-local
 * addresses apart, comparing prefixes, and converting between lan::IpAddress and Boost.Asio
 * addresses. local_unicast_addresses builds on the platform's enumerate_interfaces, so it only
 * sees the interfaces that function keeps.
 */
#include "mesh/endpoint/interfaces.hpp"

#include <algorithm>

namespace karvo::mesh::endpoint {

using lan::IpAddress;

bool Interface::has(bool v6) const
{
    // This matches on address family only.
    return std::any_of(addrs.begin(), addrs.end(), [&](const IfAddr& a) { return a.addr.v6 == v6; });
}

std::vector<boost::asio::ip::address> local_unicast_addresses()
{
    std::vector<boost::asio::ip::address> out;
    for (auto& itf : enumerate_interfaces()) {
        // Loopback interfaces are skipped whole; the check below also drops loopback addresses
        // found on other interfaces.
        if (itf.loopback) continue;
        for (auto& a : itf.addrs)
            if (!is_loopback(a.addr) && !is_link_local_v6(a.addr)) out.push_back(to_asio(a.addr));
    }
    return out;
}

bool is_loopback(const IpAddress& a)
{
    // Any 127.x.y.z address counts, not just 127.0.0.1.
    if (!a.v6) return a.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == one;
}

// fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so second bytes
// 0x80 to 0xbf match.
bool is_link_local_v6(const IpAddress& a) { return a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80; }

bool same_prefix(const IpAddress& a, const IpAddress& b, int prefix)
{
    if (a.v6 != b.v6) return false;
    for (int i = 0; i < prefix; ++i) {
        // Bits are counted from the most significant end: i = 9 gives byte 1, bit 6. With prefix 0
        // the loop never runs and any two addresses of one family agree.
        int byte = i / 8, bit = 7 - i % 8;
        if (((a.bytes[byte] >> bit) & 1) != ((b.bytes[byte] >> bit) & 1)) return false;
    }
    return true;
}

IpAddress from_asio(const boost::asio::ip::address& a)
{
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        return IpAddress::v4_from(b);
    }
    auto b = a.to_v6().to_bytes();
    return IpAddress::v6_from(b);
}

boost::asio::ip::address to_asio(const IpAddress& a, unsigned scope)
{
    if (a.v6) {
        boost::asio::ip::address_v6::bytes_type b;
        // Only the first 16 bytes (IPv6) or 4 bytes (IPv4) of `bytes` are copied.
        std::copy_n(a.bytes.begin(), b.size(), b.begin());
        return boost::asio::ip::address_v6(b, scope);
    }
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(a.bytes.begin(), b.size(), b.begin());
    return boost::asio::ip::address_v4(b);
}

}  // namespace karvo::mesh::endpoint
