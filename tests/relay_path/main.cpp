// The relayed-path tests build networks of several namespaces (`ip netns`, so they need root); the
// process first moves into a network namespace of its own, so nothing it sends leaves the machine.
#include "base/log.hpp"
#include "discovery/netns.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!karvo::test::entered_private_network()) return 1;
    karvo::test::remove_stale_namespaces();
    std::signal(SIGPIPE, SIG_IGN);
    // KARVO_LOG=karvo=debug shows what the meshes and their relay links do.
    if (const char* filter = std::getenv("KARVO_LOG"))
        if (auto f = karvo::log::Filter::parse(filter)) karvo::log::install(*f);
    return RUN_ALL_TESTS();
}
