#include "mesh/endpoint/discovery.hpp"

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "mesh/endpoint/discovery_cache.hpp"
#include "mesh/endpoint/discovery_record.hpp"
#include "mesh/endpoint/discovery_schedule.hpp"
#include "mesh/endpoint/interfaces.hpp"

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
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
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

constexpr std::size_t max_mdns_datagram = 9000;           // a jumbo frame; larger ones are cut and dropped
constexpr std::size_t packet_info_room = 256;             // for the IP_PKTINFO / IPV6_PKTINFO control message
constexpr int datagrams_per_wakeup = 64;                  // read at once before other work gets a turn
constexpr std::size_t netlink_buffer = 8192;
constexpr const char* mdns_group_v4_text = "224.0.0.251";  // the multicast DNS groups
constexpr const char* mdns_group_v6_text = "ff02::fb";
const auto mdns_group_v4 = asio::ip::make_address_v4(mdns_group_v4_text);
const auto mdns_group_v6 = asio::ip::make_address_v6(mdns_group_v6_text);

AnnounceSchedule::Timing schedule_timing(const LanDiscoveryOptions& o)
{
    AnnounceSchedule::Timing t;
    t.announce_interval = o.announce_interval;
    t.min_resend = o.min_resend;
    return t;
}

void setopt(int fd, int level, int name, const void* value, socklen_t len, boost::system::error_code& ec)
{
    if (::setsockopt(fd, level, name, value, len) != 0) ec.assign(errno, boost::system::system_category());
}

}  // namespace

struct LanDiscovery::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, LanDiscoveryOptions o)
        : strand(asio::make_strand(ex)), opt(std::move(o)), self(opt.key.public_key()), timer(strand),
          cache(opt.max_cache_entries), schedule(schedule_timing(opt))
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
    DiscoveryCache cache;
    std::map<PublicKey, int> wanted;  // keys being resolved right now
    std::vector<std::weak_ptr<Bell>> waiters;

    // Strand only.
    std::vector<Interface> ifaces;
    std::vector<IpAddress> published;
    std::uint64_t last_timestamp = 0;
    AnnounceSchedule schedule;

    Result<void> open();
    void start();
    void stop();

    asio::awaitable<void> receive_loop(udp::socket& s);
    asio::awaitable<void> watch_netlink();
    asio::awaitable<void> housekeeping();
    void handle_packet(std::span<const std::uint8_t> bytes, const asio::ip::address& from, std::uint16_t from_port,
                       unsigned ifindex);
    void consider(const lan::Record& r, const asio::ip::address& from, unsigned ifindex);
    bool rescan();
    void send_all(const std::vector<std::uint8_t>& bytes);
    void send_record(bool goodbye);
    std::uint64_t next_timestamp();

    std::vector<udp::endpoint> fresh_locked(const PublicKey& key) const { return cache.fresh(key, Clock::now()); }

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
    bool is_wanted, is_news;
    {
        std::lock_guard lock(m);
        is_wanted = wanted.count(r.key) > 0;
        is_news = cache.is_newer(r.key, r.timestamp_ms);
    }
    if (!is_wanted && opt.accept && !opt.accept(r.key)) return;
    if (!is_news) return;  // a repeat, a replay or out of order: the newest stays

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

    const Interface* receiving = nullptr;
    for (const auto& itf : ifaces)
        if (itf.index == ifindex) receiving = &itf;
    auto endpoints = rank_addresses(r, from_asio(from), receiving, ifindex);
    log::debug(log::mesh, "LAN record accepted",
               {{"key", r.key.to_hex()}, {"from", from.to_string()}, {"addresses", std::to_string(endpoints.size())}});

    std::vector<std::shared_ptr<Bell>> wake_up;
    {
        std::lock_guard lock(m);
        if (!cache.store(r.key, r.timestamp_ms, std::chrono::seconds(r.ttl_s), std::move(endpoints), Clock::now(),
                         [&](const PublicKey& k) { return wanted.count(k) > 0; }))
            return;
        for (auto& w : waiters)
            if (auto b = w.lock()) wake_up.push_back(std::move(b));
    }
    for (auto& b : wake_up) b->ring();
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
        bool can_announce, burst, answer;
        std::set<PublicKey> queries;
        {
            std::lock_guard lock(m);
            if (stopped) co_return;
            rescan_now = rescan_now || std::exchange(rescan_requested, false);
            can_announce = active && (port4 != 0 || port6 != 0);
            burst = std::exchange(announce_requested, false);
            answer = std::exchange(answer_requested, false);
            queries.swap(query_keys);
        }
        if (rescan_now) {
            if (rescan()) burst = true;
            next_rescan = now + opt.rescan_interval;
        }
        if (!queries.empty()) send_all(lan::encode_query(std::vector<PublicKey>(queries.begin(), queries.end())));
        if (schedule.step(now, can_announce, burst, answer)) send_record(false);

        timer.expires_at(std::min(next_rescan, schedule.next()));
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

    asio::steady_timer wait_timer(co_await asio::this_coro::executor);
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
            wait_timer.expires_at(std::min(deadline, next_query));
            co_await (bell->wait() || wait_timer.async_wait(asio::use_awaitable));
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
        if (say_goodbye && s->schedule.has_spoken()) s->send_record(true);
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

}  // namespace karvo::mesh::endpoint
