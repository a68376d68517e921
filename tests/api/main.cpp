// The account tests start servers: they run in a network namespace of their own.
#include "api/net.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    karvo::test::enter_own_network();  // before any thread exists
    return RUN_ALL_TESTS();
}
