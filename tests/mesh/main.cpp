// The endpoint tests run in a network namespace of their own: nothing they send leaves the machine.
#include "base/log.hpp"
#include "support/netns.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Before gtest or anything else starts a thread.
    if (!karvo::test::entered_private_network()) return 1;
    // KARVO_LOG=karvo::mesh=debug shows what the endpoints do.
    if (const char* filter = std::getenv("KARVO_LOG"))
        if (auto f = karvo::log::Filter::parse(filter)) karvo::log::install(*f);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
