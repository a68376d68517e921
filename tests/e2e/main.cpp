// End-to-end tests run in a network namespace of their own: every daemon they start is cut off
// from real networks (multicast included).
#include "support/netns.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!karvo::test::entered_private_network()) return 1;
    return RUN_ALL_TESTS();
}
