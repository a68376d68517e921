// The tray on a session bus. ctest runs every test under a private session bus (dbus-run-session);
// the process moves into a network namespace of its own first, so a daemon it starts reaches no
// real network. With --tray-child it is instead a small tray app for the process tests.
#include "support/netns.hpp"
#include "support/support.hpp"
#include "tray/bus/child.hpp"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--tray-child") == 0) return karvo::test::tray_child();
    ::testing::InitGoogleTest(&argc, argv);
    if (!karvo::test::entered_private_network()) return 1;
    return RUN_ALL_TESTS();
}
