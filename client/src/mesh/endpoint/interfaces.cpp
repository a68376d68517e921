#include "mesh/endpoint/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

namespace karvo::mesh::endpoint {

using lan::IpAddress;

namespace {

int prefix_length(const sockaddr* mask)
{
    if (!mask) return 0;
    const std::uint8_t* b = nullptr;
    std::size_t n = 0;
    if (mask->sa_family == AF_INET) {
        b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        n = 4;
    } else if (mask->sa_family == AF_INET6) {
        b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        n = 16;
    }
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
    return bits;
}

}  // namespace

bool Interface::has(bool v6) const
{
    return std::any_of(addrs.begin(), addrs.end(), [&](const IfAddr& a) { return a.addr.v6 == v6; });
}

std::vector<Interface> enumerate_interfaces()
{
    std::map<unsigned, Interface> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
        const unsigned need = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
        if (!ifa->ifa_addr || (ifa->ifa_flags & need) != need) continue;
        int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        unsigned index = if_nametoindex(ifa->ifa_name);
        if (index == 0) continue;
        auto& itf = found[index];
        itf.index = index;
        itf.name = ifa->ifa_name;
        itf.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        IfAddr a;
        a.prefix = prefix_length(ifa->ifa_netmask);
        if (family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            a.addr = IpAddress::v4_from(std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4));
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            a.addr = IpAddress::v6_from(std::span<const std::uint8_t, 16>(sin6->sin6_addr.s6_addr, 16));
        }
        itf.addrs.push_back(a);
    }
    freeifaddrs(list);
    std::vector<Interface> out;
    for (auto& [_, itf] : found) {
        std::sort(itf.addrs.begin(), itf.addrs.end());
        out.push_back(std::move(itf));
    }
    return out;
}

std::vector<boost::asio::ip::address> local_unicast_addresses()
{
    std::vector<boost::asio::ip::address> out;
    for (auto& itf : enumerate_interfaces()) {
        if (itf.loopback) continue;
        for (auto& a : itf.addrs)
            if (!is_loopback(a.addr) && !is_link_local_v6(a.addr)) out.push_back(to_asio(a.addr));
    }
    return out;
}

bool is_loopback(const IpAddress& a)
{
    if (!a.v6) return a.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == one;
}

bool is_link_local_v6(const IpAddress& a) { return a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80; }

bool same_prefix(const IpAddress& a, const IpAddress& b, int prefix)
{
    if (a.v6 != b.v6) return false;
    for (int i = 0; i < prefix; ++i) {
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
        std::copy_n(a.bytes.begin(), b.size(), b.begin());
        return boost::asio::ip::address_v6(b, scope);
    }
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(a.bytes.begin(), b.size(), b.begin());
    return boost::asio::ip::address_v4(b);
}

}  // namespace karvo::mesh::endpoint
