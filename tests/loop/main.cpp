// The loop tests start real meshes, so the process first moves into a network namespace of its own.
#include "support/netns.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (!karvo::test::entered_private_network()) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
