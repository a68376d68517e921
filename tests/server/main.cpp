// The server tests start servers and daemons: they run in a network namespace of their own.
#include "support/netns.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!karvo::test::entered_private_network()) return 1;  // before any thread exists
    return RUN_ALL_TESTS();
}
