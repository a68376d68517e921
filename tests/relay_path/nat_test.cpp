// Devices in two homes behind NAT routers, a relay on the public side (support/nat_bed.hpp). The
// first clip always goes through the relay (no lookup knows a direct address); the devices then
// trade candidates through it and punch. Where the routers let a punch through, the connection
// moves to a direct path; where they cannot (a symmetric router facing anything but full cone),
// it stays relayed. Either way clips cross both ways, and the test checks the path that carried them.
#include "relay_path/fixtures.hpp"
#include "support/nat_bed.hpp"

#include <ostream>

namespace karvo::test {
namespace {

struct Pair {
    Nat dialler, answerer;
};

std::ostream& operator<<(std::ostream& os, const Pair& p) { return os << p.dialler << " -> " << p.answerer; }

bool punching_works(const Pair& p)
{
    if (p.dialler == Nat::full_cone || p.answerer == Nat::full_cone) return true;
    return p.dialler != Nat::symmetric && p.answerer != Nat::symmetric;
}

// Both ends of the connection report the same path, and it is the one expected.
::testing::AssertionResult on_path(Device& a, Device& b, bool relayed)
{
    auto ab = a.mesh->relayed_to(b.pk()), ba = b.mesh->relayed_to(a.pk());
    if (ab == relayed && ba == relayed) return ::testing::AssertionSuccess();
    auto say = [](std::optional<bool> r) { return !r ? "no connection" : *r ? "relayed" : "direct"; };
    return ::testing::AssertionFailure() << "a->b " << say(ab) << ", b->a " << say(ba) << "; wanted "
                                         << (relayed ? "relayed" : "direct");
}

struct Homes {
    explicit Homes(Pair p) : bed(p.dialler, p.answerer) {}

    void start()
    {
        relay = std::make_unique<Relay>(bed.relay(), dir, 0, 1, bed.relay_ip());
        auto nowhere = std::make_shared<Lookup>();
        a = std::make_unique<Device>(bed.home(0), relay->address, nowhere);
        b = std::make_unique<Device>(bed.home(1), relay->address, nowhere);
        pair(*a, *b);
    }

    // Sends `text` from one device to the other and waits for it.
    ::testing::AssertionResult deliver(Device& from, const std::string& to_name, Device& to, const std::string& text,
                                       const std::string& id)
    {
        if (!from.mesh->send_to(to_name, clip(text, id))) return ::testing::AssertionFailure() << "nobody called " << to_name;
        auto got = to.next(30s);
        if (!got) return ::testing::AssertionFailure() << "\"" << text.substr(0, 20) << "\" never arrived\n" << bed.describe();
        if (got->second.text != text) return ::testing::AssertionFailure() << "another clip arrived";
        return ::testing::AssertionSuccess();
    }

    NatBed bed;
    TempDir dir;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<Device> a, b;  // in home 0 (dials first) and home 1
};

class NatPairs : public ::testing::TestWithParam<Pair> {};

TEST_P(NatPairs, ClipsCrossBothWaysOnThePathTheRoutersAllow)
{
    const bool direct = punching_works(GetParam());
    Homes h(GetParam());
    h.start();
    auto& a = *h.a;
    auto& b = *h.b;
    ASSERT_TRUE(both_signed_in(a, b));
    ASSERT_TRUE(h.deliver(a, "b", b, "first, through the relay", "000000000000000000000001"));
    if (direct) {
        EXPECT_TRUE(eventually([&] { return on_path(a, b, false); }, 20s)) << on_path(a, b, false).message();
    } else {
        // Punching gives up once both sides have told their candidates and spent their rounds; the
        // connection must still be on the relay then.
        EXPECT_TRUE(eventually([&] { return a.mesh->traversal_settled(b.pk()) == true && b.mesh->traversal_settled(a.pk()) == true; },
                               40s))
            << on_path(a, b, true).message();
    }
    ASSERT_TRUE(h.deliver(b, "a", a, "to a", "000000000000000000000002"));
    EXPECT_TRUE(on_path(a, b, !direct));
    ASSERT_TRUE(h.deliver(a, "b", b, std::string(100000, 'b'), "000000000000000000000003"));
    EXPECT_TRUE(on_path(a, b, !direct));
}

std::vector<Pair> all_pairs()
{
    std::vector<Pair> out;
    for (auto x : {Nat::full_cone, Nat::port_restricted, Nat::symmetric})
        for (auto y : {Nat::full_cone, Nat::port_restricted, Nat::symmetric}) out.push_back({x, y});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Routers, NatPairs, ::testing::ValuesIn(all_pairs()), [](const auto& p) {
    auto n = [](Nat x) {
        std::string s(nat_name(x));
        std::erase(s, '-');
        return s;
    };
    return n(p.param.dialler) + "_to_" + n(p.param.answerer);
});

TEST(NatBed, WithUdpBlockedAtHomeTheRelayStillCarriesClipsOverTcp)
{
    Homes h({Nat::port_restricted, Nat::port_restricted});
    h.bed.block_udp(0);
    h.start();
    ASSERT_TRUE(both_signed_in(*h.a, *h.b));
    ASSERT_TRUE(h.deliver(*h.a, "b", *h.b, "over tcp", "000000000000000000000001"));
    ASSERT_TRUE(h.deliver(*h.b, "a", *h.a, "and back", "000000000000000000000002"));
    EXPECT_TRUE(on_path(*h.a, *h.b, true));
}

TEST(NatBed, WhenTheDirectPathDiesClipsGoBackThroughTheRelayUntilItReopens)
{
    Homes h({Nat::port_restricted, Nat::port_restricted});
    h.start();
    auto& a = *h.a;
    auto& b = *h.b;
    ASSERT_TRUE(both_signed_in(a, b));
    ASSERT_TRUE(h.deliver(a, "b", b, "first", "000000000000000000000001"));
    ASSERT_TRUE(eventually([&] { return on_path(a, b, false); }, 20s)) << on_path(a, b, false).message();

    // The routers lose their mappings and drop everything between the homes; the relay stays.
    h.bed.cut_direct();
    ASSERT_TRUE(h.deliver(a, "b", b, "after the cut", "000000000000000000000002"));
    ASSERT_TRUE(h.deliver(b, "a", a, "and back", "000000000000000000000003"));
    EXPECT_TRUE(eventually([&] { return on_path(a, b, true); }, 20s)) << on_path(a, b, true).message();

    // The way opens again: a while later both sides punch once more and the connection goes direct.
    h.bed.restore_direct();
    EXPECT_TRUE(eventually([&] { return on_path(a, b, false); }, 30s)) << on_path(a, b, false).message();
    ASSERT_TRUE(h.deliver(b, "a", a, "direct again", "000000000000000000000004"));
}

}  // namespace
}  // namespace karvo::test
