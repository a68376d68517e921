// The discovery tests send multicast: they run in a network namespace of their own, never on the
// machine's network. ctest starts one process per test, so every test gets a fresh namespace.
#include "discovery/netns.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--gtest_list_tests") listing = true;
    if (!listing) {
        if (unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "cannot enter a network namespace of our own (%s); these tests need root\n",
                         std::strerror(errno));
            return 1;
        }
        karvo::test::remove_stale_namespaces();
        // The namespace's loopback carries IPv4 multicast between the lookups of one test.
        karvo::test::sh("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo");
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
