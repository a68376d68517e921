// Daemons pointed at the same relay by KARVO_RELAY: two that cannot reach each other at all, and
// two behind NAT routers (support/nat_bed.hpp) that start on the relay and punch through.
#include "e2e/lan_hosts.hpp"
#include "relay_path/fixtures.hpp"
#include "support/nat_bed.hpp"

#include <gtest/gtest.h>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

// [a] 10.79.1.2 ---- 10.79.1.1 [relay, 10.79.0.1 on its loopback] 10.79.2.1 ---- 10.79.2.2 [b]
// Clips cross through the relay both ways, a large one whole.
TEST(RelayE2e, DaemonsWithoutARouteToEachOtherSyncThroughTheRelay)
{
    const std::string relay_ip = "10.79.0.1";
    TempDir tmp;
    NetNamespace relay_ns("re-relay");
    Host a(tmp, "a"), b(tmp, "b");
    auto tag = std::to_string(::getpid() % 100000);
    link_to_relay(relay_ns, a.ns, "kra" + tag, "10.79.1", relay_ip);
    link_to_relay(relay_ns, b.ns, "krb" + tag, "10.79.2", relay_ip);
    sh(relay_ns.exec("ip addr add " + relay_ip + "/32 dev lo"));
    sh(relay_ns.exec("sysctl -q -w net.ipv4.ip_forward=0"));
    Relay relay(relay_ns, tmp, 0, 1, relay_ip);
    a.env["KARVO_RELAY"] = b.env["KARVO_RELAY"] = relay.address.to_string();
    sign_in_both(a, b);

    EXPECT_EQ(a.karvo({"copy", "through the relay"}).status, 0);
    EXPECT_TRUE(eventually([&] { return b.karvo({"paste"}).out == "through the relay"; }, 30s)) << read_file(a.dir / "daemon.log");
    std::string big;
    for (std::size_t i = 0; big.size() < 200000; ++i) big += std::to_string(i % 10);
    RunOptions in;
    in.input = big;
    EXPECT_EQ(b.in_ns({KARVO_BIN, "--state-dir", b.dir.string(), "copy"}, in).status, 0);
    EXPECT_TRUE(eventually([&] { return a.karvo({"paste"}).out == big; }, 30s)) << read_file(b.dir / "daemon.log");
    EXPECT_NE(read_file(a.dir / "daemon.log").find("relay link up"), std::string::npos);
}

TEST(RelayE2e, DaemonsBehindNatRoutersMoveToADirectPath)
{
    NatBed bed(Nat::port_restricted, Nat::port_restricted);
    TempDir tmp;
    Relay relay(bed.relay(), tmp, 0, 1, bed.relay_ip());
    Host a(tmp, "a", bed.home(0)), b(tmp, "b", bed.home(1));
    a.env["KARVO_RELAY"] = b.env["KARVO_RELAY"] = relay.address.to_string();
    sign_in_both(a, b);

    EXPECT_EQ(a.karvo({"copy", "from home a"}).status, 0);
    EXPECT_TRUE(eventually([&] { return b.karvo({"paste"}).out == "from home a"; }, 30s)) << read_file(a.dir / "daemon.log");
    // The connection a dialled moves off the relay.
    EXPECT_TRUE(eventually([&] { return read_file(a.dir / "daemon.log").find("connection moved to a direct path") != std::string::npos; }, 20s))
        << read_file(a.dir / "daemon.log");
    EXPECT_EQ(b.karvo({"copy", "from home b"}).status, 0);
    EXPECT_TRUE(eventually([&] { return a.karvo({"paste"}).out == "from home b"; }, 30s)) << read_file(b.dir / "daemon.log");
}
