/*
 * Finds peers on the local network over multicast DNS: it sends and receives signed records
 * carrying a peer's addresses, answers queries for its own key, and resolves keys by querying and
 * waiting for records. State falls into two groups. Fields under the mutex are shared with
 * resolve() and the public setters on any thread; the rest are touched only on the strand. Setters
 * and received queries set flags under the lock and ring `wake`; the housekeeping coroutine clears
 * those flags, rescans interfaces, sends queries and announces on the AnnounceSchedule. Accepted
 * records go into the cache and ring every resolve() waiter's bell. stop() marks the state
 * stopped, sends an optional goodbye and closes everything on the strand.
 */
#include "mesh/endpoint/discovery.hpp"

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "mesh/endpoint/discovery_cache.hpp"
#include "mesh/endpoint/discovery_record.hpp"
#include "mesh/endpoint/discovery_schedule.hpp"
#include "mesh/endpoint/interface_watch.hpp"
#include "mesh/endpoint/interfaces.hpp"
#include "mesh/endpoint/socket_calls.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// This is the receive buffer size; a datagram that does not fit comes back as cut and is skipped.
constexpr std::size_t max_mdns_datagram = 9000;            // a jumbo frame; larger ones are cut and dropped
// After this many reads the receiver goes back to waiting, which lets other handlers on the strand
// run.
constexpr int datagrams_per_wakeup = 64;                   // read at once before other work gets a turn
constexpr const char* mdns_group_v4_text = "224.0.0.251";  // the multicast DNS groups
constexpr const char* mdns_group_v6_text = "ff02::fb";
const auto mdns_group_v4 = asio::ip::make_address_v4(mdns_group_v4_text);
const auto mdns_group_v6 = asio::ip::make_address_v6(mdns_group_v6_text);

// Only these two fields come from the options; the rest of Timing keeps its defaults.
AnnounceSchedule::Timing schedule_timing(const LanDiscoveryOptions& o)
{
    AnnounceSchedule::Timing t;
    t.announce_interval = o.announce_interval;
    t.min_resend = o.min_resend;
    return t;
}

}  // namespace

// The coroutines each hold a shared_ptr from shared_from_this, so Impl outlives the LanDiscovery
// handle until they finish.
struct LanDiscovery::Impl : std::enable_shared_from_this<Impl> {
    // Members are initialized in declaration order, and opt is declared before self, so self can
    // derive the public key from opt.key after opt has been moved in.
    Impl(const asio::any_io_executor& ex, LanDiscoveryOptions o)
        : strand(asio::make_strand(ex)),
          opt(std::move(o)),
          self(opt.key.public_key()),
          timer(strand),
          active(opt.active),
          cache(opt.max_cache_entries),
          schedule(schedule_timing(opt))
    {
    }

    asio::strand<asio::any_io_executor> strand;
    LanDiscoveryOptions opt;
    PublicKey self;
    std::optional<udp::socket> sock4, sock6;
    std::unique_ptr<InterfaceWatch> watch;  // tells of link and address changes
    asio::steady_timer timer;
    Bell wake;        // rung when the housekeeping loop has something to do
    TaskGroup tasks;  // the receivers, the interface watch and the housekeeping loop

    // Shared with resolve() and the public setters, which run on any thread.
    mutable std::mutex m;
    bool active = false, stopped = false;
    std::uint16_t port4 = 0, port6 = 0;
    // These are one-shot requests that housekeeping takes and clears with std::exchange.
    bool announce_requested = false, answer_requested = false, rescan_requested = false;
    std::set<PublicKey> query_keys;
    DiscoveryCache cache;
    // A count per key, because several resolve() calls may wait on the same key. A wanted key
    // bypasses the accept filter in consider().
    std::map<PublicKey, int> wanted;  // keys being resolved right now
    // Weak entries that have expired are pruned when a resolve() registration ends.
    std::vector<std::weak_ptr<Bell>> waiters;

    // Strand only.
    std::vector<Interface> ifaces;
    std::vector<IpAddress> published;
    // The last time stamp sent, which next_timestamp keeps strictly increasing.
    std::uint64_t last_timestamp = 0;
    AnnounceSchedule schedule;

    Result<void> open();
    void start();
    void stop();

    asio::awaitable<void> receive_loop(udp::socket& s);
    asio::awaitable<void> watch_interfaces();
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
    // Each setup step runs only if all earlier ones succeeded, so the first error skips the rest.
    // A bind failure is returned with the address and port it tried.
    auto open_one = [&](bool v6) -> Result<udp::socket> {
        boost::system::error_code ec;
        udp::socket s(strand);
        s.open(v6 ? udp::v6() : udp::v4(), ec);
        constexpr int hops = 255;
        if (!ec && v6) s.set_option(asio::ip::v6_only(true), ec);
        if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) sockets::share_port(s, ec);
        const udp::endpoint at(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                  : asio::ip::address(asio::ip::address_v4::any()),
                               opt.port);
        if (!ec) {
            s.bind(at, ec);
            if (ec)
                return Error::from_code(ec).context("cannot bind the LAN discovery socket to " +
                                                    at.address().to_string() + " port " + std::to_string(at.port()));
        }
        if (!ec) s.set_option(asio::ip::multicast::hops(hops), ec);
        if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
        if (!ec) {
            // Packet info must be on for receive() to report the arriving interface index that
            // consider() uses.
            if (auto info = sockets::want_packet_info(s, v6); !info) return info.error();
        }
        if (!ec) s.non_blocking(true, ec);
        if (ec)
            return Error::from_code(ec).context(v6 ? "opening the IPv6 mDNS socket" : "opening the IPv4 mDNS socket");
        return s;
    };
    std::optional<Error> first;
    // IPv4 comes first, then IPv6. A family that fails is logged and does not stop the other; an
    // error is returned only when neither socket opened, and it is the first error seen.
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
        auto w = InterfaceWatch::open(strand);
        if (w)
            watch = std::move(*w);
        else
            log::debug(log::mesh, "LAN discovery: no notice of interface changes", {{"error", w.error().to_string()}});
    }
    return {};
}

void LanDiscovery::Impl::start()
{
    // (A crash of one is logged by the group.)
    if (sock4) tasks.spawn(strand, receive_loop(*sock4), "LAN discovery receiver");
    if (sock6) tasks.spawn(strand, receive_loop(*sock6), "LAN discovery receiver");
    if (watch) tasks.spawn(strand, watch_interfaces(), "LAN discovery interface watch");
    tasks.spawn(strand, housekeeping(), "LAN discovery");
}

// Waits for readability, then drains the non-blocking socket until receive reports none. Once the
// socket is closed, the wait fails and the loop ends.
asio::awaitable<void> LanDiscovery::Impl::receive_loop(udp::socket& s)
{
    auto keep = shared_from_this();
    std::array<std::uint8_t, max_mdns_datagram> buf{};
    for (;;) {
        boost::system::error_code ec;
        co_await s.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        for (int i = 0; i < datagrams_per_wakeup; ++i) {
            sockets::Received got;
            auto r = sockets::receive(s, buf, got);
            if (r == sockets::Receive::none) break;
            if (r == sockets::Receive::cut) continue;
            handle_packet({buf.data(), got.size}, got.from.address(), got.from.port(), got.ifindex);
        }
    }
}

asio::awaitable<void> LanDiscovery::Impl::watch_interfaces()
{
    auto keep = shared_from_this();
    // Each change notice only requests a rescan; housekeeping does the work on its next pass. The
    // loop ends when next() yields false.
    while (co_await watch->next()) {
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
    // A query is answered only if it browses or names our key. Nothing is sent here; the flag lets
    // the schedule decide when to answer.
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

// Checks run in this order: own key, then wanted and newness (read under one lock), the accept
// filter, clock skew, and the signature. The lock is released during verification, so the result
// of cache.store decides whether the record is actually kept.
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
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto skew =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(opt.max_clock_skew).count());
    // The absolute difference is taken without unsigned underflow. Example: now 10000 ms, stamp
    // 13000 ms, skew 2000 ms gives 3000 > 2000, so the record is dropped.
    if ((r.timestamp_ms > now_ms ? r.timestamp_ms - now_ms : now_ms - r.timestamp_ms) > skew) {
        log::debug(log::mesh, "LAN record dropped: its time stamp is too far from our clock",
                   {{"key", r.key.to_hex()}, {"from", from.to_string()}});
        return;
    }
    if (!r.verify()) {
        log::debug(log::mesh, "LAN record dropped: bad signature",
                   {{"key", r.key.to_hex()}, {"from", from.to_string()}});
        return;
    }

    const Interface* receiving = nullptr;
    // If ifindex matches no known interface, receiving stays null.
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
        // Bells are collected under the lock and rung after releasing it.
        for (auto& w : waiters)
            if (auto b = w.lock()) wake_up.push_back(std::move(b));
    }
    for (auto& b : wake_up) b->ring();
}

// Looks at the interfaces again, joins the groups on new ones; true when what we announce changed.
bool LanDiscovery::Impl::rescan()
{
    auto now_ifaces = enumerate_interfaces();
    // An unchanged interface list means nothing to join, leave or publish.
    if (now_ifaces == ifaces) return false;

    for (const auto& itf : now_ifaces) {
        auto old = std::find_if(ifaces.begin(), ifaces.end(), [&](const Interface& o) { return o.index == itf.index; });
        // Unchanged interfaces are skipped. New or changed ones re-join the groups, and an
        // already-member error is not logged.
        if (old != ifaces.end() && *old == itf) continue;
        boost::system::error_code ec;
        if (sock4 && itf.has(false)) {
            sockets::membership(*sock4, mdns_group_v4, itf.index, true, ec);
            if (ec && !sockets::already_member(ec))
                log::debug(log::mesh, "LAN discovery: joining 224.0.0.251 failed",
                           {{"interface", itf.name}, {"error", ec.message()}});
        }
        ec.clear();
        if (sock6 && itf.has(true)) {
            sockets::membership(*sock6, mdns_group_v6, itf.index, true, ec);
            if (ec && !sockets::already_member(ec))
                log::debug(log::mesh, "LAN discovery: joining ff02::fb failed",
                           {{"interface", itf.name}, {"error", ec.message()}});
        }
    }
    // Groups are left for each vanished interface, and all errors are ignored.
    for (const auto& old : ifaces) {
        if (std::any_of(now_ifaces.begin(), now_ifaces.end(), [&](const Interface& i) { return i.index == old.index; }))
            continue;
        boost::system::error_code ec;  // the interface may be gone with its memberships: errors are expected
        if (sock4) sockets::membership(*sock4, mdns_group_v4, old.index, false, ec);
        if (sock6) sockets::membership(*sock6, mdns_group_v6, old.index, false, ec);
    }
    ifaces = std::move(now_ifaces);

    // The published set is the sorted, unique addresses of families that have a socket. The result
    // is true only when this set differs, so an interface change that leaves the addresses the
    // same returns false.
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
            sockets::multicast_interface(*sock4, false, itf.index, ec);
            if (!ec) sock4->send_to(asio::buffer(bytes), udp::endpoint(mdns_group_v4, opt.port), 0, ec);
            if (ec)
                log::debug(log::mesh, "LAN discovery: sending failed",
                           {{"interface", itf.name}, {"error", ec.message()}});
        }
        // Cleared so that an IPv4 failure is not reported again for IPv6.
        ec.clear();
        if (sock6 && itf.has(true)) {
            sockets::multicast_interface(*sock6, true, itf.index, ec);
            auto group = mdns_group_v6;
            // The link-local IPv6 group needs the interface's scope id to go out the chosen link.
            group.scope_id(itf.index);
            if (!ec) sock6->send_to(asio::buffer(bytes), udp::endpoint(group, opt.port), 0, ec);
            if (ec)
                log::debug(log::mesh, "LAN discovery: sending failed",
                           {{"interface", itf.name}, {"error", ec.message()}});
        }
    }
}

std::uint64_t LanDiscovery::Impl::next_timestamp()
{
    auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The stamp never goes backwards or repeats. Example: last 1000, clock reads 990 after a step
    // back, so the stamp becomes 1001.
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
        // A family without a socket advertises port 0, and then none of its addresses are
        // included.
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
    // Set to now so that the first pass always rescans.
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
            // Announcing needs the active flag and at least one published port.
            can_announce = active && (port4 != 0 || port6 != 0);
            burst = std::exchange(announce_requested, false);
            answer = std::exchange(answer_requested, false);
            queries.swap(query_keys);
        }
        if (rescan_now) {
            // A change in local addresses forces an announcement burst.
            if (rescan()) burst = true;
            next_rescan = now + opt.rescan_interval;
        }
        // Keys queried by every pending resolve() since the last pass go out in one query.
        if (!queries.empty()) send_all(lan::encode_query(std::vector<PublicKey>(queries.begin(), queries.end())));
        if (schedule.step(now, can_announce, burst, answer)) send_record(false);

        // The loop sleeps until the earlier of the next rescan and the schedule's next send, or
        // until wake is rung. An error from the wait ends the loop.
        timer.expires_at(std::min(next_rescan, schedule.next()));
        try {
            co_await (wake.wait() || timer.async_wait(asio::use_awaitable));
        } catch (const boost::system::system_error&) {
            co_return;
        }
    }
}

// Cached endpoints are returned at once. Otherwise the call registers as wanted and rings wake so
// a query goes out now, then retries with a doubling interval. Example: query_retry 1 s gives
// queries at 0, 1, 3 and 7 s, until resolve_timeout passes.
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

    // The destructor runs on every exit, including cancellation. It drops this call's count on the
    // key and removes its bell and any expired ones. Holding impl keeps the state alive for that
    // cleanup.
    struct Registration {
        std::shared_ptr<Impl> impl;
        PublicKey key;
        std::shared_ptr<Bell> bell;
        Registration(std::shared_ptr<Impl> i, const PublicKey& k, std::shared_ptr<Bell> b)
            : impl(std::move(i)), key(k), bell(std::move(b))
        {
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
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
            // Woken by a newly stored record, by stop(), or by the timer.
            co_await (bell->wait() || wait_timer.async_wait(asio::use_awaitable));
        }
    } catch (const boost::system::system_error&) {
        // Cancelled by the caller: return what we have.
    }
    // After a timeout, a stop or a cancellation, whatever is cached is returned, which may be
    // empty.
    std::lock_guard lock(m);
    co_return fresh_locked(key);
}

// A second call returns at once. Waiters are rung so their resolve() loops see stopped. The
// goodbye is sent only if announcing was possible and the schedule has already sent something.
// Closing the sockets and the watch ends the receiver and watch tasks.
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
        if (s->watch) s->watch->close();
        s->timer.cancel();
        s->tasks.close();
    });
}

// If opening fails, no task is started and the error is returned.
Result<std::shared_ptr<LanDiscovery>> LanDiscovery::create(const asio::any_io_executor& ex, LanDiscoveryOptions options)
{
    auto impl = std::make_shared<Impl>(ex, std::move(options));
    KARVO_TRY(impl->open());
    impl->start();
    return std::shared_ptr<LanDiscovery>(new LanDiscovery(std::move(impl)));
}

// Impl may outlive this handle, because its own tasks hold references until they end.
LanDiscovery::~LanDiscovery() { impl_->stop(); }

asio::awaitable<std::vector<udp::endpoint>> LanDiscovery::resolve(PublicKey key)
{
    // The copy keeps Impl alive for the whole await, even if the handle is destroyed meanwhile.
    auto impl = impl_;
    co_return co_await impl->resolve(key);
}

// Requests both a rescan and a burst, so the next pass refreshes addresses before announcing the
// new ports.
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
        // Setting the same value again is a no-op. Turning on requests a burst; turning off only
        // wakes housekeeping so it stops announcing.
        if (impl_->active == on) return;
        impl_->active = on;
        if (on) impl_->announce_requested = true;
    }
    impl_->wake.ring();
}

// Returns only cache entries still fresh at call time.
std::vector<udp::endpoint> LanDiscovery::cached(const PublicKey& key) const
{
    std::lock_guard lock(impl_->m);
    return impl_->fresh_locked(key);
}

}  // namespace karvo::mesh::endpoint
