#include "mesh/endpoint/discovery.hpp"

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "mesh/endpoint/discovery_record.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace karvo::mesh::endpoint {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using lan::IpAddress;

constexpr auto burst_spacing = std::chrono::seconds(1);  // between the two announcements of a burst
constexpr std::uint32_t max_kept_ttl_s = 3600;           // a sender cannot make us keep a record longer
constexpr int announcements_per_burst = 2;
constexpr std::size_t max_mdns_datagram = 9000;           // a jumbo frame; larger ones are cut and dropped
constexpr std::size_t packet_info_room = 256;             // for the IP_PKTINFO / IPV6_PKTINFO control message
constexpr int datagrams_per_wakeup = 64;                  // read at once before other work gets a turn
constexpr std::size_t netlink_buffer = 8192;
constexpr const char* mdns_group_v4_text = "224.0.0.251";  // the multicast DNS groups
constexpr const char* mdns_group_v6_text = "ff02::fb";
const auto mdns_group_v4 = asio::ip::make_address_v4(mdns_group_v4_text);
const auto mdns_group_v6 = asio::ip::make_address_v6(mdns_group_v6_text);

struct IfAddr {
    IpAddress addr;
    int prefix = 0;
    friend auto operator<=>(const IfAddr&, const IfAddr&) = default;
};

struct Interface {
    unsigned index = 0;
    std::string name;
    bool loopback = false;
    std::vector<IfAddr> addrs;
    bool has(bool v6) const
    {
        return std::any_of(addrs.begin(), addrs.end(), [&](const IfAddr& a) { return a.addr.v6 == v6; });
    }
    friend bool operator==(const Interface&, const Interface&) = default;
};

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

// Interfaces that are up, running and can carry multicast, with their addresses, by index.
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

IpAddress from_asio(const asio::ip::address& a)
{
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        return IpAddress::v4_from(b);
    }
    auto b = a.to_v6().to_bytes();
    return IpAddress::v6_from(b);
}

struct CacheEntry {
    std::uint64_t timestamp_ms = 0;  // the newest we accepted: anything not newer is dropped
    Clock::time_point received, expires;
    std::vector<udp::endpoint> endpoints;  // empty after a goodbye
};

void setopt(int fd, int level, int name, const void* value, socklen_t len, boost::system::error_code& ec)
{
    if (::setsockopt(fd, level, name, value, len) != 0) ec.assign(errno, boost::system::system_category());
}

}  // namespace

struct LanDiscovery::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, LanDiscoveryOptions o)
        : strand(asio::make_strand(ex)), opt(std::move(o)), self(opt.key.public_key()), timer(strand)
    {
        active = opt.active;
    }

    asio::strand<asio::any_io_executor> strand;
    LanDiscoveryOptions opt;
    PublicKey self;
    std::optional<udp::socket> sock4, sock6;
    std::optional<asio::posix::stream_descriptor> netlink;  // tells of link and address changes
    asio::steady_timer timer;
    Bell wake;  // rung when the housekeeping loop has something to do
    TaskGroup tasks;  // the receivers, the netlink watch and the housekeeping loop

    // Shared with resolve() and the public setters, which run on any thread.
    mutable std::mutex m;
    bool active = false, stopped = false;
    std::uint16_t port4 = 0, port6 = 0;
    bool announce_requested = false, answer_requested = false, rescan_requested = false;
    std::set<PublicKey> query_keys;
    std::map<PublicKey, CacheEntry> cache;
    std::map<PublicKey, int> wanted;  // keys being resolved right now
    std::vector<std::weak_ptr<Bell>> waiters;

    // Strand only.
    std::vector<Interface> ifaces;
    std::vector<IpAddress> published;
    std::uint64_t last_timestamp = 0;
    Clock::time_point last_response = Clock::time_point::min();
    Clock::time_point next_announce = Clock::time_point::max(), answer_due = Clock::time_point::max();
    int burst_left = 0;

    Result<void> open();
    void start();
    void stop();

    asio::awaitable<void> receive_loop(udp::socket& s);
    asio::awaitable<void> watch_netlink();
    asio::awaitable<void> housekeeping();
    void handle_packet(std::span<const std::uint8_t> bytes, const asio::ip::address& from, std::uint16_t from_port,
                       unsigned ifindex);
    void consider(const lan::Record& r, const asio::ip::address& from, unsigned ifindex);
    std::vector<udp::endpoint> order(const lan::Record& r, const asio::ip::address& from, unsigned ifindex) const;
    bool rescan();
    void send_all(const std::vector<std::uint8_t>& bytes);
    void send_record(bool goodbye);
    std::uint64_t next_timestamp();

    std::vector<udp::endpoint> fresh_locked(const PublicKey& key) const
    {
        auto it = cache.find(key);
        if (it == cache.end() || Clock::now() >= it->second.expires) return {};
        return it->second.endpoints;
    }

    asio::awaitable<std::vector<udp::endpoint>> resolve(PublicKey key);
};

Result<void> LanDiscovery::Impl::open()
{
    auto open_one = [&](bool v6) -> Result<udp::socket> {
        boost::system::error_code ec;
        udp::socket s(strand);
        s.open(v6 ? udp::v6() : udp::v4(), ec);
        int on = 1, hops = 255;
        if (!ec && v6) s.set_option(asio::ip::v6_only(true), ec);
        if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) setopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on, ec);
        const udp::endpoint at(v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()),
                               opt.port);
        if (!ec) {
            s.bind(at, ec);
            if (ec)
                return Error::from_code(ec).context("cannot bind the LAN discovery socket to " + at.address().to_string() +
                                                    " port " + std::to_string(at.port()));
        }
        if (!ec && !v6) setopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops, ec);
        if (!ec && !v6) setopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on, ec);
        if (!ec && !v6) setopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on, ec);
        if (!ec && v6) setopt(s.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops, ec);
        if (!ec && v6) setopt(s.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on, ec);
        if (!ec && v6) setopt(s.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on, ec);
        if (!ec) s.non_blocking(true, ec);
        if (ec) return Error::from_code(ec).context(v6 ? "opening the IPv6 mDNS socket" : "opening the IPv4 mDNS socket");
        return s;
    };
    std::optional<Error> first;
    for (bool v6 : {false, true}) {
        if (v6 ? !opt.ipv6 : !opt.ipv4) continue;
        auto s = open_one(v6);
        if (s) {
            (v6 ? sock6 : sock4).emplace(std::move(*s));
        } else {
            log::debug(log::mesh, "LAN discovery: socket not opened", {{"error", s.error().to_string()}});
            if (!first) first = s.error();
        }
    }
    if (!sock4 && !sock6) return first ? *first : Error::msg("LAN discovery has no address family enabled");

    // Without it, changes are still found by the periodic rescan.
    if (opt.watch_netlink) {
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            netlink.emplace(strand, fd);
        } else {
            log::debug(log::mesh, "LAN discovery: no netlink notifications", {{"error", std::strerror(errno)}});
            if (fd >= 0) ::close(fd);
        }
    }
    return {};
}

void LanDiscovery::Impl::start()
{
    // (A crash of one is logged by the group.)
    if (sock4) tasks.spawn(strand, receive_loop(*sock4), "LAN discovery receiver");
    if (sock6) tasks.spawn(strand, receive_loop(*sock6), "LAN discovery receiver");
    if (netlink) tasks.spawn(strand, watch_netlink(), "LAN discovery netlink watch");
    tasks.spawn(strand, housekeeping(), "LAN discovery");
}

asio::awaitable<void> LanDiscovery::Impl::receive_loop(udp::socket& s)
{
    auto keep = shared_from_this();
    std::array<std::uint8_t, max_mdns_datagram> buf{};
    alignas(cmsghdr) std::array<char, packet_info_room> control{};
    for (;;) {
        boost::system::error_code ec;
        co_await s.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        for (int i = 0; i < datagrams_per_wakeup; ++i) {
            sockaddr_storage src{};
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_name = &src;
            msg.msg_namelen = sizeof src;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            ssize_t n = ::recvmsg(s.native_handle(), &msg, MSG_DONTWAIT);
            if (n < 0) break;
            if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
            unsigned ifindex = 0;
            for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ifindex = static_cast<unsigned>(info.ipi_ifindex);
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ifindex = info.ipi6_ifindex;
                }
            }
            asio::ip::address from;
            std::uint16_t from_port = 0;
            if (src.ss_family == AF_INET) {
                sockaddr_in sin;
                std::memcpy(&sin, &src, sizeof sin);
                from = asio::ip::address_v4(ntohl(sin.sin_addr.s_addr));
                from_port = ntohs(sin.sin_port);
            } else if (src.ss_family == AF_INET6) {
                sockaddr_in6 sin6;
                std::memcpy(&sin6, &src, sizeof sin6);
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), sin6.sin6_addr.s6_addr, 16);
                from = asio::ip::address_v6(b, sin6.sin6_scope_id);
                from_port = ntohs(sin6.sin6_port);
            } else {
                continue;
            }
            handle_packet({buf.data(), static_cast<std::size_t>(n)}, from, from_port, ifindex);
        }
    }
}

asio::awaitable<void> LanDiscovery::Impl::watch_netlink()
{
    auto keep = shared_from_this();
    std::array<char, netlink_buffer> buf{};
    for (;;) {
        boost::system::error_code ec;
        co_await netlink->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // What changed does not matter: any message (or an overrun) means look again.
        while (::recv(netlink->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
        {
            std::lock_guard lock(m);
            rescan_requested = true;
        }
        wake.ring();
    }
}

void LanDiscovery::Impl::handle_packet(std::span<const std::uint8_t> bytes, const asio::ip::address& from,
                                       std::uint16_t from_port, unsigned ifindex)
{
    // Multicast DNS speaks from port 5353; anything else is a one-shot resolver we do not serve.
    if (from_port != opt.port) return;
    auto pkt = lan::parse_packet(bytes);
    if (!pkt) return;  // most likely another service's traffic we cannot read strictly
    if (!pkt->response) {
        bool ours = pkt->browse || std::find(pkt->queried.begin(), pkt->queried.end(), self) != pkt->queried.end();
        if (!ours) return;
        {
            std::lock_guard lock(m);
            if (!active || stopped) return;
            answer_requested = true;
        }
        wake.ring();
        return;
    }
    for (const auto& r : pkt->records) consider(r, from, ifindex);
}

void LanDiscovery::Impl::consider(const lan::Record& r, const asio::ip::address& from, unsigned ifindex)
{
    if (r.key == self) return;
    bool is_wanted;
    std::uint64_t newest = 0;
    bool known = false;
    {
        std::lock_guard lock(m);
        is_wanted = wanted.count(r.key) > 0;
        if (auto it = cache.find(r.key); it != cache.end()) {
            newest = it->second.timestamp_ms;
            known = true;
        }
    }
    if (!is_wanted && opt.accept && !opt.accept(r.key)) return;
    if (known && r.timestamp_ms <= newest) return;  // a repeat, a replay or out of order: the newest stays

    auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto skew = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(opt.max_clock_skew).count());
    if ((r.timestamp_ms > now_ms ? r.timestamp_ms - now_ms : now_ms - r.timestamp_ms) > skew) {
        log::debug(log::mesh, "LAN record dropped: its time stamp is too far from our clock",
                   {{"key", r.key.to_hex()}, {"from", from.to_string()}});
        return;
    }
    if (!r.verify()) {
        log::debug(log::mesh, "LAN record dropped: bad signature", {{"key", r.key.to_hex()}, {"from", from.to_string()}});
        return;
    }

    CacheEntry e;
    e.timestamp_ms = r.timestamp_ms;
    e.received = Clock::now();
    e.expires = e.received + std::chrono::seconds(std::min(r.ttl_s, max_kept_ttl_s));
    e.endpoints = order(r, from, ifindex);
    log::debug(log::mesh, "LAN record accepted",
               {{"key", r.key.to_hex()}, {"from", from.to_string()}, {"addresses", std::to_string(e.endpoints.size())}});

    std::vector<std::shared_ptr<Bell>> wake_up;
    {
        std::lock_guard lock(m);
        cache[r.key] = std::move(e);
        while (cache.size() > opt.max_cache_entries) {
            auto victim = cache.end();
            for (auto it = cache.begin(); it != cache.end(); ++it) {
                if (wanted.count(it->first)) continue;
                if (victim == cache.end() || it->second.received < victim->second.received) victim = it;
            }
            if (victim == cache.end()) break;
            cache.erase(victim);
        }
        for (auto& w : waiters)
            if (auto b = w.lock()) wake_up.push_back(std::move(b));
    }
    for (auto& b : wake_up) b->ring();
}

// Best first: the address the record came from, then addresses on the receiving interface's subnets,
// then the rest; the sender's own family before the other within each. Loopback addresses only count
// when the record arrived over loopback; link-local IPv6 ones get the receiving interface as scope.
std::vector<udp::endpoint> LanDiscovery::Impl::order(const lan::Record& r, const asio::ip::address& from, unsigned ifindex) const
{
    const Interface* in = nullptr;
    for (const auto& itf : ifaces)
        if (itf.index == ifindex) in = &itf;
    const IpAddress source = from_asio(from);
    const bool via_loopback = in ? in->loopback : is_loopback(source);

    struct Ranked {
        int rank;
        udp::endpoint ep;
    };
    std::vector<Ranked> ranked;
    for (const auto& a : r.addresses) {
        const std::uint16_t port = a.v6 ? r.port_v6 : r.port_v4;
        if (port == 0 || (is_loopback(a) && !via_loopback)) continue;
        asio::ip::address ip;
        if (a.v6) {
            asio::ip::address_v6::bytes_type b;
            std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
            ip = asio::ip::address_v6(b, is_link_local_v6(a) ? ifindex : 0);
        } else {
            ip = asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
        }
        int rank = 4;
        if (a == source) {
            rank = 0;
        } else if (in) {
            for (const auto& mine : in->addrs)
                if (same_prefix(a, mine.addr, mine.prefix)) rank = 2;
        }
        if (a.v6 != source.v6) rank += 1;
        ranked.push_back({rank, udp::endpoint(ip, port)});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) { return x.rank < y.rank; });
    std::vector<udp::endpoint> out;
    for (auto& x : ranked) out.push_back(x.ep);
    return out;
}

// Looks at the interfaces again, joins the groups on new ones; true when what we announce changed.
bool LanDiscovery::Impl::rescan()
{
    auto now_ifaces = enumerate_interfaces();
    if (now_ifaces == ifaces) return false;

    for (const auto& itf : now_ifaces) {
        auto old = std::find_if(ifaces.begin(), ifaces.end(), [&](const Interface& o) { return o.index == itf.index; });
        if (old != ifaces.end() && *old == itf) continue;
        boost::system::error_code ec;
        if (sock4 && itf.has(false)) {
            ip_mreqn req{};
            inet_pton(AF_INET, mdns_group_v4_text, &req.imr_multiaddr);
            req.imr_ifindex = static_cast<int>(itf.index);
            setopt(sock4->native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req, ec);
            if (ec && ec.value() != EADDRINUSE)
                log::debug(log::mesh, "LAN discovery: joining 224.0.0.251 failed", {{"interface", itf.name}, {"error", ec.message()}});
        }
        ec.clear();
        if (sock6 && itf.has(true)) {
            ipv6_mreq req{};
            inet_pton(AF_INET6, mdns_group_v6_text, &req.ipv6mr_multiaddr);
            req.ipv6mr_interface = itf.index;
            setopt(sock6->native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req, ec);
            if (ec && ec.value() != EADDRINUSE)
                log::debug(log::mesh, "LAN discovery: joining ff02::fb failed", {{"interface", itf.name}, {"error", ec.message()}});
        }
    }
    for (const auto& old : ifaces) {
        if (std::any_of(now_ifaces.begin(), now_ifaces.end(), [&](const Interface& i) { return i.index == old.index; })) continue;
        boost::system::error_code ec;  // the interface may be gone with its memberships: errors are expected
        if (sock4) {
            ip_mreqn req{};
            inet_pton(AF_INET, mdns_group_v4_text, &req.imr_multiaddr);
            req.imr_ifindex = static_cast<int>(old.index);
            setopt(sock4->native_handle(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req, ec);
        }
        if (sock6) {
            ipv6_mreq req{};
            inet_pton(AF_INET6, mdns_group_v6_text, &req.ipv6mr_multiaddr);
            req.ipv6mr_interface = old.index;
            setopt(sock6->native_handle(), IPPROTO_IPV6, IPV6_LEAVE_GROUP, &req, sizeof req, ec);
        }
    }
    ifaces = std::move(now_ifaces);

    std::vector<IpAddress> addrs;
    for (const auto& itf : ifaces)
        for (const auto& a : itf.addrs)
            if (a.addr.v6 ? sock6.has_value() : sock4.has_value()) addrs.push_back(a.addr);
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
    if (addrs == published) return false;
    published = std::move(addrs);
    log::debug(log::mesh, "LAN discovery: local addresses changed", {{"count", std::to_string(published.size())}});
    return true;
}

void LanDiscovery::Impl::send_all(const std::vector<std::uint8_t>& bytes)
{
    for (const auto& itf : ifaces) {
        boost::system::error_code ec;
        if (sock4 && itf.has(false)) {
            ip_mreqn req{};
            req.imr_ifindex = static_cast<int>(itf.index);
            setopt(sock4->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req, ec);
            if (!ec) sock4->send_to(asio::buffer(bytes), udp::endpoint(mdns_group_v4, opt.port), 0, ec);
            if (ec) log::debug(log::mesh, "LAN discovery: sending failed", {{"interface", itf.name}, {"error", ec.message()}});
        }
        ec.clear();
        if (sock6 && itf.has(true)) {
            int index = static_cast<int>(itf.index);
            setopt(sock6->native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index, ec);
            auto group = mdns_group_v6;
            group.scope_id(itf.index);
            if (!ec) sock6->send_to(asio::buffer(bytes), udp::endpoint(group, opt.port), 0, ec);
            if (ec) log::debug(log::mesh, "LAN discovery: sending failed", {{"interface", itf.name}, {"error", ec.message()}});
        }
    }
}

std::uint64_t LanDiscovery::Impl::next_timestamp()
{
    auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    last_timestamp = std::max(now_ms, last_timestamp + 1);
    return last_timestamp;
}

// Signs a fresh record (every send gets a new time stamp, so an answer always beats what the asker
// already has) and multicasts it. A goodbye carries no addresses.
void LanDiscovery::Impl::send_record(bool goodbye)
{
    lan::Record r;
    {
        std::lock_guard lock(m);
        r.port_v4 = sock4 ? port4 : 0;
        r.port_v6 = sock6 ? port6 : 0;
    }
    if (!goodbye) {
        for (const auto& a : published)
            if ((a.v6 ? r.port_v6 : r.port_v4) != 0) r.addresses.push_back(a);
    }
    r.timestamp_ms = next_timestamp();
    r.ttl_s = static_cast<std::uint32_t>(opt.record_ttl.count());
    r.sign(opt.key);
    send_all(lan::encode_response(r));
}

asio::awaitable<void> LanDiscovery::Impl::housekeeping()
{
    auto keep = shared_from_this();
    auto next_rescan = Clock::now();
    for (;;) {
        auto now = Clock::now();
        bool rescan_now = now >= next_rescan;
        bool can_announce;
        std::set<PublicKey> queries;
        {
            std::lock_guard lock(m);
            if (stopped) co_return;
            rescan_now = rescan_now || std::exchange(rescan_requested, false);
            can_announce = active && (port4 != 0 || port6 != 0);
            if (std::exchange(announce_requested, false) && can_announce) {
                burst_left = announcements_per_burst;
                next_announce = now;
            }
            if (std::exchange(answer_requested, false) && can_announce)
                answer_due = std::min(answer_due, std::max(now, last_response + opt.min_resend));
            queries.swap(query_keys);
        }
        if (rescan_now) {
            if (rescan() && can_announce) {
                burst_left = announcements_per_burst;
                next_announce = now;
            }
            next_rescan = now + opt.rescan_interval;
        }
        if (!can_announce) {
            burst_left = 0;
            next_announce = answer_due = Clock::time_point::max();
        } else if (next_announce == Clock::time_point::max()) {
            next_announce = now + opt.announce_interval;
        }
        if (!queries.empty()) send_all(lan::encode_query(std::vector<PublicKey>(queries.begin(), queries.end())));

        const bool announce = now >= next_announce, answer = now >= answer_due;
        if (announce || answer) {
            if (last_response != Clock::time_point::min() && now < last_response + opt.min_resend) {
                // Too soon after our last response: whatever is due goes out when the window ends.
                if (announce) next_announce = last_response + opt.min_resend;
                if (answer) answer_due = last_response + opt.min_resend;
            } else {
                send_record(false);
                last_response = now;
                answer_due = Clock::time_point::max();
                if (announce) {
                    if (burst_left > 0) --burst_left;
                    next_announce = now + (burst_left > 0 ? std::chrono::duration_cast<Clock::duration>(burst_spacing)
                                                          : std::chrono::duration_cast<Clock::duration>(opt.announce_interval));
                }
            }
        }

        timer.expires_at(std::min({next_rescan, next_announce, answer_due}));
        try {
            co_await (wake.wait() || timer.async_wait(asio::use_awaitable));
        } catch (const boost::system::system_error&) {
            co_return;
        }
    }
}

asio::awaitable<std::vector<udp::endpoint>> LanDiscovery::Impl::resolve(PublicKey key)
{
    auto bell = std::make_shared<Bell>();
    {
        std::lock_guard lock(m);
        if (stopped) co_return std::vector<udp::endpoint>{};
        if (auto found = fresh_locked(key); !found.empty()) co_return found;
        ++wanted[key];
        waiters.push_back(bell);
        query_keys.insert(key);
    }
    wake.ring();

    struct Registration {
        std::shared_ptr<Impl> impl;
        PublicKey key;
        std::shared_ptr<Bell> bell;
        ~Registration()
        {
            std::lock_guard lock(impl->m);
            if (--impl->wanted[key] <= 0) impl->wanted.erase(key);
            std::erase_if(impl->waiters, [&](const std::weak_ptr<Bell>& w) {
                auto b = w.lock();
                return !b || b == bell;
            });
        }
    } registration{shared_from_this(), key, bell};

    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = Clock::now() + opt.resolve_timeout;
    auto retry = std::chrono::duration_cast<Clock::duration>(opt.query_retry);
    auto next_query = Clock::now() + retry;
    try {
        for (;;) {
            {
                std::lock_guard lock(m);
                if (stopped) break;
                if (auto found = fresh_locked(key); !found.empty()) co_return found;
            }
            auto now = Clock::now();
            if (now >= deadline) break;
            if (now >= next_query) {
                {
                    std::lock_guard lock(m);
                    query_keys.insert(key);
                }
                wake.ring();
                retry *= 2;
                next_query = now + retry;
            }
            timer.expires_at(std::min(deadline, next_query));
            co_await (bell->wait() || timer.async_wait(asio::use_awaitable));
        }
    } catch (const boost::system::system_error&) {
        // Cancelled by the caller: return what we have.
    }
    std::lock_guard lock(m);
    co_return fresh_locked(key);
}

void LanDiscovery::Impl::stop()
{
    std::vector<std::shared_ptr<Bell>> wake_up;
    bool say_goodbye;
    {
        std::lock_guard lock(m);
        if (stopped) return;
        stopped = true;
        say_goodbye = active && (port4 != 0 || port6 != 0);
        for (auto& w : waiters)
            if (auto b = w.lock()) wake_up.push_back(std::move(b));
    }
    for (auto& b : wake_up) b->ring();
    wake.close();
    asio::post(strand, [s = shared_from_this(), say_goodbye] {
        if (say_goodbye && s->last_response != Clock::time_point::min()) s->send_record(true);
        boost::system::error_code ec;
        if (s->sock4) s->sock4->close(ec);
        if (s->sock6) s->sock6->close(ec);
        if (s->netlink) s->netlink->close(ec);
        s->timer.cancel();
        s->tasks.close();
    });
}

Result<std::shared_ptr<LanDiscovery>> LanDiscovery::create(asio::any_io_executor ex, LanDiscoveryOptions options)
{
    auto impl = std::make_shared<Impl>(std::move(ex), std::move(options));
    KARVO_TRY(impl->open());
    impl->start();
    return std::shared_ptr<LanDiscovery>(new LanDiscovery(std::move(impl)));
}

LanDiscovery::~LanDiscovery() { impl_->stop(); }

asio::awaitable<std::vector<udp::endpoint>> LanDiscovery::resolve(PublicKey key)
{
    auto impl = impl_;
    co_return co_await impl->resolve(key);
}

void LanDiscovery::publish(std::uint16_t port_v4, std::uint16_t port_v6)
{
    {
        std::lock_guard lock(impl_->m);
        impl_->port4 = port_v4;
        impl_->port6 = port_v6;
        impl_->announce_requested = true;
        impl_->rescan_requested = true;
    }
    impl_->wake.ring();
}

void LanDiscovery::shutdown() { impl_->stop(); }

asio::awaitable<bool> LanDiscovery::wait(std::chrono::steady_clock::duration limit)
{
    auto impl = impl_;
    co_return co_await impl->tasks.wait(limit);
}

void LanDiscovery::set_active(bool on)
{
    {
        std::lock_guard lock(impl_->m);
        if (impl_->active == on) return;
        impl_->active = on;
        if (on) impl_->announce_requested = true;
    }
    impl_->wake.ring();
}

std::vector<udp::endpoint> LanDiscovery::cached(const PublicKey& key) const
{
    std::lock_guard lock(impl_->m);
    return impl_->fresh_locked(key);
}

std::vector<asio::ip::address> local_unicast_addresses()
{
    std::vector<asio::ip::address> out;
    for (auto& itf : enumerate_interfaces()) {
        if (itf.loopback) continue;
        for (auto& a : itf.addrs) {
            if (is_loopback(a.addr) || is_link_local_v6(a.addr)) continue;
            if (a.addr.v6) {
                asio::ip::address_v6::bytes_type b;
                std::copy_n(a.addr.bytes.begin(), 16, b.begin());
                out.emplace_back(asio::ip::address_v6(b));
            } else {
                asio::ip::address_v4::bytes_type b;
                std::copy_n(a.addr.bytes.begin(), 4, b.begin());
                out.emplace_back(asio::ip::address_v4(b));
            }
        }
    }
    return out;
}

}  // namespace karvo::mesh::endpoint
