// Two meshes that have no route to each other, each in a network namespace of its own, reaching a
// real karvo-relay in a third one:
//
//   [a] 10.78.1.2 ---- 10.78.1.1 [relay, 10.78.0.1 on its loopback] 10.78.2.1 ---- 10.78.2.2 [b]
//
// a and b each know one route only, to the relay's address 10.78.0.1, and the relay's namespace
// forwards nothing, so every packet between the devices goes through the relay.
#include "discovery/netns.hpp"
#include "mesh/endpoint/relay_path.hpp"
#include "mesh/mesh.hpp"
#include "relay/address.hpp"
#include "support/support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace karvo {
namespace {

using namespace std::chrono_literals;
using test::NetNamespace;
using test::sh;
namespace ep = mesh::endpoint;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// Direct addresses as the test sets them.
class Lookup : public ep::AddressLookup {
public:
    void set(PublicKey key, std::vector<udp::endpoint> at)
    {
        std::lock_guard lock(m_);
        known_[key] = std::move(at);
    }
    asio::awaitable<std::vector<udp::endpoint>> resolve(PublicKey key) override
    {
        std::vector<udp::endpoint> found;
        {
            std::lock_guard lock(m_);
            if (auto it = known_.find(key); it != known_.end()) found = it->second;
        }
        co_return found;
    }
    void publish(std::uint16_t, std::uint16_t) override {}
    void shutdown() override {}

private:
    std::mutex m_;
    std::map<PublicKey, std::vector<udp::endpoint>> known_;
};

const std::string relay_ip = "10.78.0.1";

class Topology {
public:
    // `routed`: the relay's namespace also forwards between the devices, which then have a direct
    // path they can find only by asking each other (no lookup knows it).
    explicit Topology(bool routed = false)
    {
        auto tag = std::to_string(::getpid() % 100000);
        link(relay, a, "kpa" + tag, "10.78.1");
        link(relay, b, "kpb" + tag, "10.78.2");
        sh(relay.exec("ip addr add " + relay_ip + "/32 dev lo"));
        sh(relay.exec(std::string("sysctl -q -w net.ipv4.ip_forward=") + (routed ? "1" : "0")));
        if (routed) {
            sh(a.exec("ip route add 10.78.2.0/24 via 10.78.1.1"));
            sh(b.exec("ip route add 10.78.1.0/24 via 10.78.2.1"));
        }
    }

    NetNamespace relay{"rp-relay"}, a{"rp-a"}, b{"rp-b"};

private:
    // A veth pair: NET.1 on the relay's side, NET.2 on the device's, which routes only to the relay.
    static void link(const NetNamespace& r, const NetNamespace& d, const std::string& name, const std::string& net)
    {
        sh("ip link add " + name + "r type veth peer name " + name + "d");
        sh("ip link set " + name + "r netns " + r.name());
        sh("ip link set " + name + "d netns " + d.name());
        sh(r.exec("ip addr add " + net + ".1/24 dev " + name + "r"));
        sh(d.exec("ip addr add " + net + ".2/24 dev " + name + "d"));
        sh(r.exec("ip link set " + name + "r up"));
        sh(d.exec("ip link set " + name + "d up"));
        sh(d.exec("ip route add " + relay_ip + "/32 via " + net + ".1"));
    }
};

// A karvo-relay in the relay namespace, killed by PID at the end.
class Relay {
public:
    Relay(const NetNamespace& ns, const test::TempDir& dir, std::uint16_t port, int run)
    {
        auto out = dir / ("relay" + std::to_string(run) + ".out");
        err_ = dir / ("relay" + std::to_string(run) + ".err");
        proc_ = std::make_unique<test::Process>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns.name(), KARVO_RELAY_BIN, "--listen", "0.0.0.0",
                                     "--port", std::to_string(port), "--host", relay_ip, "--key",
                                     (dir / "relay.key").string()},
            test::RunOptions{}, err_, out);
        std::string line;
        bool up = test::eventually([&] {
            auto text = test::read_file(out);
            auto nl = text.find('\n');
            if (nl == std::string::npos) return false;
            line = text.substr(0, nl);
            return true;
        });
        if (!up) throw std::runtime_error("karvo-relay did not start: " + test::read_file(err_));
        auto a = relay::parse_address(line);
        if (!a) throw std::runtime_error("karvo-relay printed " + line);
        address = *a;
    }

    void stop()
    {
        proc_->signal(SIGTERM);
        if (!proc_->wait(10s)) proc_.reset();  // killed by PID
    }

    relay::RelayAddress address;

private:
    std::filesystem::path err_;
    std::unique_ptr<test::Process> proc_;
};

// A mesh whose sockets live in namespace `ns`: it is created, and its one runtime thread runs, on a
// thread that moved there first.
class Device {
public:
    Device(const NetNamespace& ns, const relay::RelayAddress& relay_at, std::shared_ptr<Lookup> lookup)
        : work_(ctx_.get_executor())
    {
        auto [tx, rx] = channel<mesh::Incoming>(mesh::incoming_capacity);
        incoming_ = std::make_unique<Receiver<mesh::Incoming>>(std::move(rx));
        std::promise<std::string> started;
        auto ready = started.get_future();
        thread_ = std::thread([&, tx = std::move(tx), started = std::move(started)]() mutable {
            ns.enter_on_this_thread();
            mesh::Options o;
            o.lan_discovery = false;
            o.endpoint.lookups = {lookup};
            ep::RelayConfig rc;
            rc.address = relay_at;
            rc.retry_min = 100ms;
            rc.retry_max = 1000ms;
            o.endpoint.relay = rc;
            auto m = mesh::Mesh::start(ctx_.get_executor(), key, std::move(tx), o);
            if (!m) {
                started.set_value(m.error().to_string());
                return;
            }
            mesh = *m;
            started.set_value("");
            ctx_.run();
        });
        auto err = ready.get();
        if (!err.empty()) {
            thread_.join();
            throw std::runtime_error(err);
        }
    }

    ~Device()
    {
        if (mesh) mesh->shutdown();
        work_.reset();
        // Everything ends on its own once the mesh is shut down; a stuck task is cut off.
        for (int i = 0; i < 500 && !ctx_.stopped(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(ctx_.stopped()) << "work was left running after the mesh shut down";
        ctx_.stop();
        thread_.join();
        mesh.reset();  // before the runtime it was made on
    }

    PublicKey pk() const { return key.public_key(); }

    std::optional<mesh::Incoming> next(std::chrono::seconds limit = 20s)
    {
        mesh::Incoming in;
        if (incoming_->receive_blocking(in, limit) != RecvStatus::ok) return std::nullopt;
        return in;
    }

    SecretKey key = SecretKey::generate();
    std::shared_ptr<mesh::Mesh> mesh;

private:
    asio::io_context ctx_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<Receiver<mesh::Incoming>> incoming_;
    std::thread thread_;
};

mesh::ClipMsg clip(std::string text, std::string id = "0123456789abcdef01234567")
{
    return mesh::ClipMsg{std::move(id), "somewhere", 1700000000000, std::move(text), "user"};
}

// Makes the two devices one account.
void pair(Device& a, Device& b)
{
    a.mesh->set_peers({{b.pk(), "b"}});
    b.mesh->set_peers({{a.pk(), "a"}});
}

bool both_signed_in(const Device& a, const Device& b)
{
    return test::eventually([&] { return a.mesh->relay_connected() && b.mesh->relay_connected(); }, 20s);
}

TEST(RelayedAddress, IsStablePerKeyAndNeverARealAddress)
{
    auto k1 = SecretKey::generate().public_key(), k2 = SecretKey::generate().public_key();
    EXPECT_EQ(ep::relayed_address(k1), ep::relayed_address(k1));
    EXPECT_NE(ep::relayed_address(k1), ep::relayed_address(k2));
    EXPECT_EQ(ep::relayed_address(k1).port(), ep::relayed_port);
    EXPECT_TRUE(ep::is_relayed_address(ep::relayed_address(k1)));
    for (const char* real : {"127.0.0.1", "::1", "fe80::1", "10.78.0.1", "2001:db8::1", "::ffff:1.0.0.0"})
        EXPECT_FALSE(ep::is_relayed_address({asio::ip::make_address(real), 1})) << real;
}

TEST(RelayPath, ClipsCrossBothWaysAndALargeOneArrivesWhole)
{
    Topology net;
    // The devices really cannot reach each other.
    EXPECT_NE(std::system(net.a.exec("ip route get 10.78.2.2 >/dev/null 2>&1").c_str()), 0);
    EXPECT_NE(std::system(net.b.exec("ip route get 10.78.1.2 >/dev/null 2>&1").c_str()), 0);
    test::TempDir dir;
    Relay relay(net.relay, dir, 0, 1);
    auto nowhere = std::make_shared<Lookup>();  // no direct address for anyone
    Device a(net.a, relay.address, nowhere), b(net.b, relay.address, nowhere);
    pair(a, b);
    ASSERT_TRUE(both_signed_in(a, b));

    ASSERT_TRUE(a.mesh->send_to("b", clip("to b")));
    auto got = b.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "a");
    EXPECT_EQ(got->second.text, "to b");

    ASSERT_TRUE(b.mesh->send_to("a", clip("to a")));
    got = a.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "b");
    EXPECT_EQ(got->second.text, "to a");

    // The largest clip there is, in a pattern that shows any lost, doubled or reordered packet.
    std::string big;
    for (std::size_t i = 0; big.size() < 262144; ++i) big += std::to_string(i % 10);
    ASSERT_TRUE(a.mesh->send_to("b", clip(big, "111111111111111111111111")));
    got = b.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text.size(), big.size());
    EXPECT_TRUE(got->second.text == big);
}

TEST(RelayPath, AcceptsADialThroughTheRelayFromADeviceThatDialsFirst)
{
    // Both devices send at once, each dialling the other through the relay: both clips arrive.
    Topology net;
    test::TempDir dir;
    Relay relay(net.relay, dir, 0, 1);
    auto nowhere = std::make_shared<Lookup>();
    Device a(net.a, relay.address, nowhere), b(net.b, relay.address, nowhere);
    pair(a, b);
    ASSERT_TRUE(both_signed_in(a, b));
    a.mesh->broadcast(clip("from a"));
    b.mesh->broadcast(clip("from b"));
    auto at_b = b.next(), at_a = a.next();
    ASSERT_TRUE(at_b && at_a);
    EXPECT_EQ(at_b->second.text, "from a");
    EXPECT_EQ(at_a->second.text, "from b");
}

TEST(RelayPath, ADirectAddressThatNeverAnswersFallsBackToTheRelay)
{
    Topology net;
    test::TempDir dir;
    Relay relay(net.relay, dir, 0, 1);
    auto lookup = std::make_shared<Lookup>();
    Device a(net.a, relay.address, lookup), b(net.b, relay.address, lookup);
    // Addresses on each device's own link where nobody listens: the packets vanish.
    lookup->set(b.pk(), {udp::endpoint(asio::ip::make_address("10.78.1.99"), 4000)});
    lookup->set(a.pk(), {udp::endpoint(asio::ip::make_address("10.78.2.99"), 4000)});
    pair(a, b);
    ASSERT_TRUE(both_signed_in(a, b));
    ASSERT_TRUE(a.mesh->send_to("b", clip("late but there")));
    auto got = b.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text, "late but there");
}

TEST(RelayPath, TheLinkComesBackWhenTheRelayReturns)
{
    Topology net;
    test::TempDir dir;
    auto relay = std::make_unique<Relay>(net.relay, dir, 0, 1);
    auto address = relay->address;
    auto nowhere = std::make_shared<Lookup>();
    Device a(net.a, address, nowhere), b(net.b, address, nowhere);
    pair(a, b);
    ASSERT_TRUE(both_signed_in(a, b));
    ASSERT_TRUE(a.mesh->send_to("b", clip("before")));
    ASSERT_TRUE(b.next());

    relay->stop();
    EXPECT_TRUE(test::eventually([&] { return !a.mesh->relay_connected() && !b.mesh->relay_connected(); }, 20s));
    relay = std::make_unique<Relay>(net.relay, dir, address.port, 2);  // same key, same port
    ASSERT_TRUE(both_signed_in(a, b));
    ASSERT_TRUE(b.mesh->send_to("a", clip("after", "222222222222222222222222")));
    auto got = a.next(30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text, "after");
}

TEST(RelayPath, MovesToADirectPathFoundThroughTheRelayAndBackWhenItDies)
{
    Topology net(true);
    test::TempDir dir;
    Relay relay(net.relay, dir, 0, 1);
    auto nowhere = std::make_shared<Lookup>();
    Device a(net.a, relay.address, nowhere), b(net.b, relay.address, nowhere);
    pair(a, b);
    ASSERT_TRUE(both_signed_in(a, b));

    // The first clip goes through the relay; the devices then tell each other their addresses,
    // punch, and the connection moves to the direct path on both sides.
    ASSERT_TRUE(a.mesh->send_to("b", clip("first")));
    ASSERT_TRUE(b.next());
    EXPECT_TRUE(test::eventually([&] { return a.mesh->relayed_to(b.pk()) == false; }, 20s));
    EXPECT_TRUE(test::eventually([&] { return b.mesh->relayed_to(a.pk()) == false; }, 20s));
    ASSERT_TRUE(b.mesh->send_to("a", clip("direct to a", "222222222222222222222222")));
    auto got = a.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text, "direct to a");
    EXPECT_EQ(a.mesh->relayed_to(b.pk()), false);

    // The direct path dies (no route any more, and the router forwards nothing): clips keep
    // flowing, through the relay again.
    sh(net.relay.exec("sysctl -q -w net.ipv4.ip_forward=0"));
    std::string big(100000, 'x');
    ASSERT_TRUE(a.mesh->send_to("b", clip(big, "333333333333333333333333")));
    got = b.next(30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text, big);
    EXPECT_TRUE(test::eventually([&] { return a.mesh->relayed_to(b.pk()) == true; }, 20s));
    ASSERT_TRUE(b.mesh->send_to("a", clip("after the fall", "444444444444444444444444")));
    got = a.next(30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text, "after the fall");
}

}  // namespace
}  // namespace karvo
