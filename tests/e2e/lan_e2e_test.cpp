// Two hosts on one LAN: each device in a network namespace of its own, joined by a veth pair, with
// its own karvo-server, both knowing the same two devices, so the devices find each
// other over the LAN.
#include "e2e/lan_hosts.hpp"

#include <gtest/gtest.h>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

TEST(LanE2e, TwoHostsJoinedByAVethPairSyncBothWays)
{
    TempDir tmp;
    Host a(tmp, "a"), b(tmp, "b");
    join(a, b);
    sign_in_both(a, b);

    EXPECT_EQ(a.karvo({"copy", "over the LAN"}).status, 0);
    EXPECT_TRUE(eventually([&] { return b.karvo({"paste"}).out == "over the LAN"; }, 30s)) << read_file(a.dir / "daemon.log");
    EXPECT_EQ(b.karvo({"copy", "and back"}).status, 0);
    EXPECT_TRUE(eventually([&] { return a.karvo({"paste"}).out == "and back"; }, 30s)) << read_file(b.dir / "daemon.log");
}
