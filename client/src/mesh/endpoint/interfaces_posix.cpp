// The interface list from getifaddrs.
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

std::vector<Interface> enumerate_interfaces()
{
    // getifaddrs yields one entry per address. Keying by index merges an interface's entries and
    // returns the interfaces in ascending index order.
    std::map<unsigned, Interface> found;
    ifaddrs* list = nullptr;
    // A failed call gives an empty list, the same as having no interfaces.
    if (getifaddrs(&list) != 0) return {};
    for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
        const unsigned need = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
        // Entries of other families, such as link-level ones, and entries without an address are
        // skipped.
        if (!ifa->ifa_addr || (ifa->ifa_flags & need) != need) continue;
        int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        unsigned index = if_nametoindex(ifa->ifa_name);
        // An index of 0 means the name no longer resolves, for example when the interface went
        // away after getifaddrs.
        if (index == 0) continue;
        // operator[] creates the interface at its first address; the name and flags are rewritten
        // from each later entry.
        auto& itf = found[index];
        itf.index = index;
        itf.name = ifa->ifa_name;
        itf.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        IfAddr a;
        a.prefix = prefix_length(ifa->ifa_netmask);
        if (family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            a.addr = IpAddress::v4_from(
                std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4));
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            // The IPv6 scope id is not kept.
            a.addr = IpAddress::v6_from(std::span<const std::uint8_t, 16>(sin6->sin6_addr.s6_addr, 16));
        }
        itf.addrs.push_back(a);
    }
    // All addresses have been copied out by now, so nothing still points into `list`.
    freeifaddrs(list);
    std::vector<Interface> out;
    for (auto& [_, itf] : found) {
        // Sorting keeps address order stable, so Interface::operator== sees two scans of unchanged
        // interfaces as equal.
        std::sort(itf.addrs.begin(), itf.addrs.end());
        out.push_back(std::move(itf));
    }
    return out;
}

}  // namespace karvo::mesh::endpoint
