// Two meshes that have no route to each other, each in a network namespace of its own, reaching a
// real karvo-relay in a third one:
//
//   [a] 10.78.1.2 ---- 10.78.1.1 [relay, 10.78.0.1 on its loopback] 10.78.2.1 ---- 10.78.2.2 [b]
//
// a and b each know one route only, to the relay's address 10.78.0.1, and the relay's namespace
// forwards nothing, so every packet between the devices goes through the relay.
#include "relay_path/fixtures.hpp"

#include <unistd.h>

namespace karvo::test {
namespace {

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
    static void link(const NetNamespace& r, const NetNamespace& d, const std::string& name, const std::string& net)
    {
        link_to_relay(r, d, name, net, relay_ip);
    }
};

// The topology with a relay and two paired devices that only the test's lookup could tell addresses.
struct Scene {
    explicit Scene(bool routed = false) : net(routed), relay(net.relay, dir, 0, 1, relay_ip), a(net.a, relay.address, lookup), b(net.b, relay.address, lookup)
    {
        pair(a, b);
    }
    Topology net;
    TempDir dir;
    Relay relay;
    std::shared_ptr<Lookup> lookup = std::make_shared<Lookup>();
    Device a, b;
};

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
    Scene s;  // no direct address for anyone
    Device &a = s.a, &b = s.b;
    // The devices really cannot reach each other.
    EXPECT_NE(std::system(s.net.a.exec("ip route get 10.78.2.2 >/dev/null 2>&1").c_str()), 0);
    EXPECT_NE(std::system(s.net.b.exec("ip route get 10.78.1.2 >/dev/null 2>&1").c_str()), 0);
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
    Scene s;
    Device &a = s.a, &b = s.b;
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
    Scene s;
    Device &a = s.a, &b = s.b;
    // Addresses on each device's own link where nobody listens: the packets vanish.
    s.lookup->set(b.pk(), {udp::endpoint(asio::ip::make_address("10.78.1.99"), 4000)});
    s.lookup->set(a.pk(), {udp::endpoint(asio::ip::make_address("10.78.2.99"), 4000)});
    ASSERT_TRUE(both_signed_in(a, b));
    ASSERT_TRUE(a.mesh->send_to("b", clip("late but there")));
    auto got = b.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text, "late but there");
}

TEST(RelayPath, TheLinkComesBackWhenTheRelayReturns)
{
    Topology net;
    TempDir dir;
    auto relay = std::make_unique<Relay>(net.relay, dir, 0, 1, relay_ip);
    auto address = relay->address;
    auto nowhere = std::make_shared<Lookup>();
    Device a(net.a, address, nowhere), b(net.b, address, nowhere);
    pair(a, b);
    ASSERT_TRUE(both_signed_in(a, b));
    ASSERT_TRUE(a.mesh->send_to("b", clip("before")));
    ASSERT_TRUE(b.next());

    relay->stop();
    EXPECT_TRUE(eventually([&] { return !a.mesh->relay_connected() && !b.mesh->relay_connected(); }, 20s));
    relay = std::make_unique<Relay>(net.relay, dir, address.port, 2, relay_ip);  // same key, same port
    ASSERT_TRUE(both_signed_in(a, b));
    ASSERT_TRUE(b.mesh->send_to("a", clip("after", "222222222222222222222222")));
    auto got = a.next(30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text, "after");
}

TEST(RelayPath, MovesToADirectPathFoundThroughTheRelayAndBackWhenItDies)
{
    Scene s(true);
    Device &a = s.a, &b = s.b;
    ASSERT_TRUE(both_signed_in(a, b));

    // The first clip goes through the relay; the devices then tell each other their addresses,
    // punch, and the connection moves to the direct path on both sides.
    ASSERT_TRUE(a.mesh->send_to("b", clip("first")));
    ASSERT_TRUE(b.next());
    EXPECT_TRUE(eventually([&] { return a.mesh->relayed_to(b.pk()) == false; }, 20s));
    EXPECT_TRUE(eventually([&] { return b.mesh->relayed_to(a.pk()) == false; }, 20s));
    ASSERT_TRUE(b.mesh->send_to("a", clip("direct to a", "222222222222222222222222")));
    auto got = a.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text, "direct to a");
    EXPECT_EQ(a.mesh->relayed_to(b.pk()), false);

    // The direct path dies (no route any more, and the router forwards nothing): clips keep
    // flowing, through the relay again.
    sh(s.net.relay.exec("sysctl -q -w net.ipv4.ip_forward=0"));
    std::string big(100000, 'x');
    ASSERT_TRUE(a.mesh->send_to("b", clip(big, "333333333333333333333333")));
    got = b.next(30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text, big);
    EXPECT_TRUE(eventually([&] { return a.mesh->relayed_to(b.pk()) == true; }, 20s));
    ASSERT_TRUE(b.mesh->send_to("a", clip("after the fall", "444444444444444444444444")));
    got = a.next(30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.text, "after the fall");
}

}  // namespace
}  // namespace karvo::test
