// The NAT bed's tests build networks of several namespaces (`ip netns`, so they need root); the
// process first moves into a network namespace of its own, so nothing it sends leaves the machine.
#include "discovery/netns.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!karvo::test::entered_private_network()) return 1;
    karvo::test::remove_stale_namespaces();
    std::signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
