// The interface list from GetAdaptersAddresses.
#include "mesh/endpoint/interfaces.hpp"

#include "base/win32.hpp"

#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <map>
#include <vector>

namespace karvo::mesh::endpoint {

using lan::IpAddress;

namespace {

// Big enough for most hosts at the first call; the call says how much it needs otherwise.
constexpr ULONG first_buffer_size = 16 * 1024;
// The number of calls made while the adapter list keeps outgrowing the buffer.
constexpr int max_attempts = 4;

}  // namespace

std::vector<Interface> enumerate_interfaces()
{
    // Anycast, multicast and DNS-server entries are skipped; only unicast addresses are read.
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<std::uint8_t> buf(first_buffer_size);
    ULONG size = first_buffer_size;
    // Starting at "overflow" makes the loop run at least once.
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < max_attempts && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into `size`. On the first
        // pass this resize changes nothing.
        buf.resize(size);
        rc =
            GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // Any other error, or still overflowing after four calls, gives an empty list.
    if (rc != NO_ERROR) return {};

    std::map<unsigned, Interface> found;
    for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad; ad = ad->Next) {
        // IfOperStatusUp is the one test here, standing in for the separate up and running flags
        // checked on POSIX.
        if (ad->OperStatus != IfOperStatusUp || (ad->Flags & IP_ADAPTER_NO_MULTICAST)) continue;
        // One index serves both families on Windows 10; older stacks give IPv6 its own.
        unsigned index = ad->IfIndex != 0 ? ad->IfIndex : ad->Ipv6IfIndex;
        if (index == 0) continue;
        Interface itf;
        itf.index = index;
        // A null FriendlyName becomes an empty name.
        itf.name = win32::narrow(ad->FriendlyName ? std::wstring_view(ad->FriendlyName) : std::wstring_view());
        // Loopback is judged by adapter type.
        itf.loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            IfAddr a;
            // Windows reports the prefix length in bits directly, so no mask has to be counted.
            a.prefix = u->OnLinkPrefixLength;
            if (sa->sa_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
                a.addr = IpAddress::v4_from(
                    std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4));
            } else if (sa->sa_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
                a.addr = IpAddress::v6_from(
                    std::span<const std::uint8_t, 16>(reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr), 16));
            } else {
                continue;
            }
            itf.addrs.push_back(a);
        }
        // Adapters without an IPv4 or IPv6 address are dropped. On POSIX the same result comes
        // from creating entries only from addresses.
        if (itf.addrs.empty()) continue;
        std::sort(itf.addrs.begin(), itf.addrs.end());
        // A later adapter with the same index replaces an earlier one rather than merging with it.
        found[index] = std::move(itf);
    }
    std::vector<Interface> out;
    // Map order gives the interfaces in ascending index order.
    for (auto& [_, itf] : found) out.push_back(std::move(itf));
    return out;
}

}  // namespace karvo::mesh::endpoint
