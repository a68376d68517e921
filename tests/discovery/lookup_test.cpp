// LAN discovery over real sockets, inside the test's own network namespaces (see main.cpp).
#include "discovery/netns.hpp"
#include "mesh/endpoint/discovery.hpp"
#include "mesh/endpoint/discovery_record.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

using namespace karvo;
using namespace karvo::mesh::endpoint;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// One simulated host: an io_context run by a thread that lives in the host's network namespace.
class Host {
public:
    explicit Host(const test::NetNamespace* ns = nullptr) : guard_(ctx_.get_executor())
    {
        thread_ = std::thread([this, ns] {
            if (ns) ns->enter_on_this_thread();
            ctx_.run();
        });
    }
    ~Host()
    {
        lookups_.clear();
        guard_.reset();
        ctx_.stop();
        thread_.join();
    }

    // Runs `f` on the host's thread (so sockets open in its namespace) and returns its value.
    template <class F>
    auto call(F f)
    {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto fut = task.get_future();
        asio::post(ctx_, [&task] { task(); });
        return fut.get();
    }

    std::shared_ptr<LanDiscovery> lookup(LanDiscoveryOptions opt)
    {
        auto r = call([&] { return LanDiscovery::create(ctx_.get_executor(), opt); });
        if (!r) throw std::runtime_error(r.error().to_string());
        lookups_.push_back(*r);
        return *r;
    }

    std::vector<udp::endpoint> resolve(const std::shared_ptr<LanDiscovery>& d, PublicKey key)
    {
        return asio::co_spawn(ctx_, d->resolve(key), asio::use_future).get();
    }

    // resolve(), given up by the caller after `after`.
    std::vector<udp::endpoint> resolve_cancelled(const std::shared_ptr<LanDiscovery>& d, PublicKey key,
                                                 std::chrono::milliseconds after)
    {
        auto body = [](std::shared_ptr<LanDiscovery> disc, PublicKey k, std::chrono::milliseconds delay)
            -> asio::awaitable<std::vector<udp::endpoint>> {
            asio::steady_timer t(co_await asio::this_coro::executor, delay);
            auto r = co_await (disc->resolve(k) || t.async_wait(asio::use_awaitable));
            if (r.index() == 0) co_return std::get<0>(r);
            co_return std::vector<udp::endpoint>{};
        };
        return asio::co_spawn(ctx_, body(d, key, after), asio::use_future).get();
    }

    asio::io_context& ctx() { return ctx_; }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::vector<std::shared_ptr<LanDiscovery>> lookups_;
};

LanDiscoveryOptions fast_options(const SecretKey& key)
{
    LanDiscoveryOptions o;
    o.key = key;
    o.active = true;
    o.resolve_timeout = 1500ms;
    o.query_retry = 200ms;
    o.rescan_interval = 200ms;
    o.min_resend = 50ms;
    return o;
}

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 3000ms)
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

udp::endpoint ep(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

bool contains(const std::vector<udp::endpoint>& v, const udp::endpoint& e)
{
    return std::find(v.begin(), v.end(), e) != v.end();
}

std::uint64_t now_ms()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// An IPv4 socket on port 5353 beside the lookups of the test.
udp::socket mdns_socket(asio::io_context& ctx)
{
    udp::socket s(ctx);
    s.open(udp::v4());
    s.set_option(asio::socket_base::reuse_address(true));
    int on = 1;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    s.bind(udp::endpoint(asio::ip::address_v4::any(), 5353));
    return s;
}

// Sends hand-made mDNS packets to 224.0.0.251:5353 over the namespace's loopback.
class Injector {
public:
    Injector() : sock_(mdns_socket(ctx_))
    {
        sock_.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4("127.0.0.1")));
    }
    void send(const std::vector<std::uint8_t>& bytes)
    {
        sock_.send_to(asio::buffer(bytes), ep("224.0.0.251", 5353));
    }
    void announce(const SecretKey& k, std::uint64_t t, const char* ip, std::uint16_t port)
    {
        mesh::endpoint::lan::Record r;
        r.timestamp_ms = t;
        r.port_v4 = port;
        auto b = asio::ip::make_address_v4(ip).to_bytes();
        r.addresses = {mesh::endpoint::lan::IpAddress::v4_from(b)};
        r.sign(k);
        send(mesh::endpoint::lan::encode_response(r));
    }

private:
    asio::io_context ctx_;
    udp::socket sock_;
};

// Hears what is multicast to 224.0.0.251:5353 over the namespace's loopback.
class Listener {
public:
    Listener() : sock_(mdns_socket(ctx_))
    {
        sock_.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.251"),
                                                         asio::ip::make_address_v4("127.0.0.1")));
        timeval tv{0, 50'000};
        ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Waits until `count` records of `key` have been heard since this listener opened.
    bool heard(const PublicKey& key, int count, std::chrono::milliseconds limit)
    {
        auto end = Clock::now() + limit;
        std::vector<std::uint8_t> buf(9000);
        while (seen_ < count && Clock::now() < end) {
            auto n = ::recv(sock_.native_handle(), buf.data(), buf.size(), 0);
            if (n <= 0) continue;
            auto p = mesh::endpoint::lan::parse_packet({buf.data(), static_cast<std::size_t>(n)});
            if (!p || !p->response) continue;
            for (const auto& r : p->records)
                if (r.key == key) ++seen_;
        }
        return seen_ >= count;
    }

private:
    asio::io_context ctx_;
    udp::socket sock_;
    int seen_ = 0;
};

}  // namespace

TEST(LanDiscovery, TwoLookupsOnOneHostFindEachOther)
{
    Host host;
    // A system mDNS responder may hold the port already, with SO_REUSEADDR alone: we bind beside it.
    asio::io_context io;
    udp::socket responder(io, udp::v4());
    responder.set_option(asio::socket_base::reuse_address(true));
    responder.bind(udp::endpoint(asio::ip::address_v4::any(), 5353));

    auto ka = SecretKey::generate(), kb = SecretKey::generate();
    auto a = host.lookup(fast_options(ka));
    auto b = host.lookup(fast_options(kb));
    a->publish(4001, 0);
    b->publish(4002, 0);

    // The announcements alone fill both caches.
    EXPECT_TRUE(eventually([&] { return !a->cached(kb.public_key()).empty(); }));
    EXPECT_TRUE(eventually([&] { return !b->cached(ka.public_key()).empty(); }));
    EXPECT_EQ(a->cached(kb.public_key()), std::vector<udp::endpoint>{ep("127.0.0.1", 4002)});

    auto started = Clock::now();
    EXPECT_EQ(host.resolve(b, ka.public_key()), std::vector<udp::endpoint>{ep("127.0.0.1", 4001)});
    EXPECT_LT(Clock::now() - started, 100ms) << "a fresh record is returned without asking";

    // New ports are announced at once and win over the old record.
    b->publish(5002, 0);
    EXPECT_TRUE(eventually([&] { return a->cached(kb.public_key()) == std::vector<udp::endpoint>{ep("127.0.0.1", 5002)}; }));

    // Shutting down says goodbye: the others forget us at once rather than when the record expires.
    b->shutdown();
    EXPECT_TRUE(eventually([&] { return a->cached(kb.public_key()).empty(); }, 1000ms));
}

TEST(LanDiscovery, AQueryIsAnsweredPromptly)
{
    Host host;
    auto ka = SecretKey::generate(), kb = SecretKey::generate();
    auto opt_a = fast_options(ka);
    opt_a.accept = [](const PublicKey&) { return false; };  // keeps only what it asks for
    auto a = host.lookup(opt_a);
    auto b = host.lookup(fast_options(kb));
    Listener listener;
    b->publish(4002, 0);
    // b's start-up burst (two announcements) is over, and a ignored it.
    ASSERT_TRUE(listener.heard(kb.public_key(), 2, 3000ms));
    ASSERT_TRUE(a->cached(kb.public_key()).empty());

    auto started = Clock::now();
    auto found = host.resolve(a, kb.public_key());
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    EXPECT_EQ(found, std::vector<udp::endpoint>{ep("127.0.0.1", 4002)});
    EXPECT_LT(took, 150ms) << "answered on the first query, not a retry";
    std::cout << "query answered in " << took.count() << " us\n";

    // Nobody holds this key: resolve gives up after its timeout, or at once when the caller stops it.
    auto nobody = SecretKey::generate().public_key();
    started = Clock::now();
    EXPECT_TRUE(host.resolve_cancelled(a, nobody, 100ms).empty());
    EXPECT_LT(Clock::now() - started, 300ms) << "cancellation is honoured promptly";
    started = Clock::now();
    EXPECT_TRUE(host.resolve(a, nobody).empty());
    EXPECT_GE(Clock::now() - started, 1400ms);
    EXPECT_LT(Clock::now() - started, 2500ms);

    // Shutting the lookup down ends a waiting resolve too.
    auto waiting = asio::co_spawn(host.ctx(), a->resolve(nobody), asio::use_future);
    host.call([] { return 0; });  // runs after the resolve has started waiting
    started = Clock::now();
    a->shutdown();
    ASSERT_EQ(waiting.wait_for(500ms), std::future_status::ready);
    EXPECT_TRUE(waiting.get().empty());
}

TEST(LanDiscovery, AnInactiveLookupNeitherAnnouncesNorAnswers)
{
    Host host;
    auto ka = SecretKey::generate(), kb = SecretKey::generate();
    auto a = host.lookup(fast_options(ka));  // keeps every record it hears
    auto opt_b = fast_options(kb);
    opt_b.active = false;
    auto b = host.lookup(opt_b);
    b->publish(4002, 0);

    EXPECT_TRUE(host.resolve(a, kb.public_key()).empty());  // asked several times: no answer
    EXPECT_TRUE(a->cached(kb.public_key()).empty());        // and nothing announced meanwhile

    // The same lookup, once active, is heard: silence above came from being inactive.
    b->set_active(true);
    EXPECT_TRUE(eventually([&] { return !a->cached(kb.public_key()).empty(); }));
    b->set_active(false);
    // ... and b still finds others while inactive.
    a->publish(4001, 0);
    EXPECT_EQ(host.resolve(b, ka.public_key()), std::vector<udp::endpoint>{ep("127.0.0.1", 4001)});
}

TEST(LanDiscovery, OnlyVerifiedNewerRecordsOfAcceptedKeysAreKept)
{
    Host host;
    auto ka = SecretKey::generate(), kb = SecretKey::generate(), stranger = SecretKey::generate();
    auto marker = SecretKey::generate();
    auto opt = fast_options(ka);
    opt.accept = [allowed = kb.public_key(), m = marker.public_key()](const PublicKey& k) { return k == allowed || k == m; };
    auto a = host.lookup(opt);
    Injector inject;
    auto t = now_ms();
    auto b_addrs = [&] { return a->cached(kb.public_key()); };
    // Everything sent before a newer marker record has been read once that record is in the cache:
    // one socket, one sender, in order.
    std::uint16_t marker_port = 0;
    auto settle = [&] {
        ++marker_port;
        inject.announce(marker, t + marker_port, "192.0.2.99", marker_port);
        return eventually([&] { return a->cached(marker.public_key()) == std::vector<udp::endpoint>{ep("192.0.2.99", marker_port)}; });
    };

    inject.announce(kb, t, "192.0.2.10", 1000);
    ASSERT_TRUE(eventually([&] { return !b_addrs().empty(); }));
    // (Addresses off the receiving interface's subnets are kept; loopback ones would only count via loopback.)
    EXPECT_EQ(b_addrs(), std::vector<udp::endpoint>{ep("192.0.2.10", 1000)});

    struct Step {
        const char* what;
        std::function<void()> send;
        const char* expect_ip;
    };
    std::vector<Step> steps{
        {"an older record (a replay) loses", [&] { inject.announce(kb, t - 1000, "192.0.2.11", 1000); }, "192.0.2.10"},
        {"the same time stamp again loses", [&] { inject.announce(kb, t, "192.0.2.12", 1000); }, "192.0.2.10"},
        {"a record signed by another key loses",
         [&] {
             mesh::endpoint::lan::Record r;
             r.timestamp_ms = t + 10;
             r.port_v4 = 1000;
             r.addresses = {mesh::endpoint::lan::IpAddress::v4_from(asio::ip::make_address_v4("192.0.2.13").to_bytes())};
             r.sign(stranger);
             r.key = kb.public_key();
             inject.send(mesh::endpoint::lan::encode_response(r));
         },
         "192.0.2.10"},
        {"a record stamped two hours ahead loses", [&] { inject.announce(kb, t + 7'200'000, "192.0.2.14", 1000); }, "192.0.2.10"},
        {"garbage is ignored", [&] { inject.send({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xff}); }, "192.0.2.10"},
        {"a newer record wins", [&] { inject.announce(kb, t + 20, "192.0.2.15", 1000); }, "192.0.2.15"},
    };
    for (auto& s : steps) {
        s.send();
        ASSERT_TRUE(settle()) << s.what;
        EXPECT_EQ(b_addrs(), std::vector<udp::endpoint>{ep(s.expect_ip, 1000)}) << s.what;
    }

    // A key that is neither accepted nor being resolved is not kept.
    inject.announce(stranger, t, "192.0.2.20", 1000);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(a->cached(stranger.public_key()).empty());

    // A goodbye (a newer record without addresses) withdraws the key.
    mesh::endpoint::lan::Record bye;
    bye.timestamp_ms = t + 30;
    bye.sign(kb);
    inject.send(mesh::endpoint::lan::encode_response(bye));
    EXPECT_TRUE(eventually([&] { return b_addrs().empty(); }));
}

// Two hosts joined by a veth pair, each in a namespace of its own: multicast crosses the link as on a LAN.
class TwoHosts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ns_a = std::make_unique<test::NetNamespace>("a");
        ns_b = std::make_unique<test::NetNamespace>("b");
        // Made in this test's own namespace, then one end moved into each host's.
        test::sh("ip link add kd-a type veth peer name kd-b");
        test::sh("ip link set kd-a netns " + ns_a->name());
        test::sh("ip link set kd-b netns " + ns_b->name());
        test::sh(ns_a->exec("ip addr add 192.0.2.1/24 dev kd-a"));
        test::sh(ns_b->exec("ip addr add 192.0.2.2/24 dev kd-b"));
        test::sh(ns_a->exec("ip link set kd-a up"));
        test::sh(ns_b->exec("ip link set kd-b up"));
        host_a = std::make_unique<Host>(ns_a.get());
        host_b = std::make_unique<Host>(ns_b.get());
    }
    void TearDown() override
    {
        host_a.reset();
        host_b.reset();
        ns_a.reset();  // deleting a namespace deletes its veth end, and with it the pair
        ns_b.reset();
    }

    std::unique_ptr<test::NetNamespace> ns_a, ns_b;
    std::unique_ptr<Host> host_a, host_b;
};

TEST_F(TwoHosts, FindEachOtherAcrossTheLink)
{
    auto ka = SecretKey::generate(), kb = SecretKey::generate();
    auto opt_a = fast_options(ka);
    opt_a.accept = [](const PublicKey&) { return false; };
    auto a = host_a->lookup(opt_a);
    auto b = host_b->lookup(fast_options(kb));
    b->publish(4002, 4003);
    a->publish(4001, 4001);

    auto started = Clock::now();
    auto found = host_a->resolve(a, kb.public_key());
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    std::cout << "resolved across the link in " << took.count() << " us\n";
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(contains(found, ep("192.0.2.2", 4002)));
    for (const auto& e : found) EXPECT_FALSE(e.address().is_loopback()) << e;  // b's own loopback stays home
    // b's link-local IPv6 address comes with the interface it was heard on.
    bool link_local = false;
    for (const auto& e : found)
        if (e.address().is_v6() && e.address().to_v6().is_link_local()) {
            link_local = true;
            EXPECT_NE(e.address().to_v6().scope_id(), 0u);
            EXPECT_EQ(e.port(), 4003);
        }
    EXPECT_TRUE(link_local);

    EXPECT_TRUE(eventually([&] { return contains(host_b->resolve(b, ka.public_key()), ep("192.0.2.1", 4001)); }));
}

class MovedDevice : public TwoHosts, public ::testing::WithParamInterface<bool> {};

// Noticed through netlink (with the periodic rescan out of the way), and through the rescan alone.
INSTANTIATE_TEST_SUITE_P(Detection, MovedDevice, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Netlink" : "Rescan"; });

TEST_P(MovedDevice, IsFoundAtItsNewAddress)
{
    auto ka = SecretKey::generate(), kb = SecretKey::generate();
    auto a = host_a->lookup(fast_options(ka));
    auto opt_b = fast_options(kb);
    opt_b.watch_netlink = GetParam();
    if (GetParam()) opt_b.rescan_interval = 600s;
    auto b = host_b->lookup(opt_b);
    b->publish(4002, 0);
    ASSERT_TRUE(eventually([&] { return contains(a->cached(kb.public_key()), ep("192.0.2.2", 4002)); }));

    // (Deleted first: removing a primary address takes the secondary ones of its subnet with it.)
    test::sh(ns_b->exec("ip addr del 192.0.2.2/24 dev kd-b"));
    test::sh(ns_b->exec("ip addr add 192.0.2.3/24 dev kd-b"));
    EXPECT_TRUE(eventually([&] {
        auto now = a->cached(kb.public_key());
        return contains(now, ep("192.0.2.3", 4002)) && !contains(now, ep("192.0.2.2", 4002));
    })) << "b noticed its new address and announced it";
    auto found = host_a->resolve(a, kb.public_key());
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), ep("192.0.2.3", 4002));
}
