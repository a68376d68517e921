// A test bed of two homes behind NAT routers on a small "internet", built from network namespaces
// (`ip netns`, so it needs root):
//
//   home 0: device 192.168.1.2 ── [router 0] 198.51.100.11 ──┐
//                                                            ├── br0 [internet] ──┬── [relay] 198.51.100.1
//   home 1: device 192.168.1.3 ── [router 1] 198.51.100.12 ──┘                    └── [host] 198.51.100.2
//
// Both homes use the same LAN, 192.168.1.0/24 with the router at .1, as real homes often do. The
// internet namespace only bridges; it has no address and no route into a home. Every device routes
// through its router, which translates with nftables as its `Nat` type says and lets in from the
// internet only what its type allows; the rest is dropped silently (no ICMP). The links carry IPv4
// only. Connection tracking forgets a UDP mapping 30 s after its last packet when nothing came
// back, 120 s after once packets have gone both ways for a few seconds.
#pragma once

#include "discovery/netns.hpp"

#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace karvo::test {

enum class Nat {
    // Endpoint-independent mapping and filtering: once the device has sent from port P, anyone on the
    // internet reaches it at WAN:P.
    full_cone,
    // Endpoint-independent mapping (the source port is kept while it is free), filtering by address
    // and port: only the host and port the device sent to get through.
    port_restricted,
    // A new random public port for every new destination; filtering by address and port.
    symmetric,
};

// "full-cone", "port-restricted", "symmetric".
std::string_view nat_name(Nat nat);
std::ostream& operator<<(std::ostream& os, Nat nat);

class NatBed {
public:
    // Builds every namespace, link, address, route and rule; throws std::runtime_error naming the
    // command that failed (whatever was made by then is removed again).
    NatBed(Nat a, Nat b);
    // Removes every namespace it made, and with them every link, rule and connection-tracking entry.
    ~NatBed();
    NatBed(const NatBed&) = delete;
    NatBed& operator=(const NatBed&) = delete;

    // Interface names, the same in every bed: each link is made directly in its own namespaces, so
    // no name ever meets another bed's or another process's. Bridge ports are "relay", "host",
    // "wan0" and "wan1".
    static constexpr const char* device_if = "eth0";  // a device's link to its router; the relay's and host's link
    static constexpr const char* lan_if = "lan";      // the router's side of the home link
    static constexpr const char* wan_if = "wan";      // the router's link to the internet bridge
    static constexpr const char* bridge_if = "br0";   // the bridge in the internet namespace

    const NetNamespace& internet() const { return *internet_; }
    const NetNamespace& relay() const { return *relay_; }
    const NetNamespace& public_host() const { return *public_host_; }
    const NetNamespace& home(int i) const;
    const NetNamespace& router(int i) const;

    std::string relay_ip() const { return "198.51.100.1"; }
    // A second host on the internet with a public address and no NAT in front of it.
    std::string public_host_ip() const { return "198.51.100.2"; }
    std::string public_ip(int i) const;  // router i's WAN address
    std::string device_ip(int i) const;  // device i's LAN address
    std::string router_lan_ip() const { return "192.168.1.1"; }
    Nat nat(int i) const;

    // Router i drops every UDP packet it would forward, in both directions; TCP still passes.
    void block_udp(int i);
    void unblock_udp(int i);
    // Both routers drop every packet to or from the other router's public address, and forget the
    // connections they were tracking with it. Connections to the relay and the public host, TCP and
    // UDP, keep their mappings and go on working.
    void cut_direct();
    void restore_direct();

    // Both routers' rule sets and connection-tracking tables, for failure messages.
    std::string describe() const;

private:
    void build_router(int i);

    int id_;
    Nat nat_[2];
    std::unique_ptr<NetNamespace> internet_, relay_, public_host_, router_[2], home_[2];
};

// Runs `f` on a thread of its own that entered `ns` first, and returns what it returns (or throws
// what it throws). Sockets it opens stay in `ns` and may be used from any thread afterwards.
template <class F>
auto in_namespace(const NetNamespace& ns, F f)
{
    using R = decltype(f());
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        std::thread([&] {
            ns.enter_on_this_thread();
            try {
                f();
            } catch (...) {
                error = std::current_exception();
            }
        }).join();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        std::thread([&] {
            ns.enter_on_this_thread();
            try {
                result.emplace(f());
            } catch (...) {
                error = std::current_exception();
            }
        }).join();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace karvo::test
