// The Wayland clipboard against real headless compositors (sway, mutter) and real Wayland programs.
// The process first moves into a network namespace of its own: each test's compositors, their
// Xwayland and everything talking to them stay inside.
#include "base/log.hpp"
#include "support/netns.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // KARVO_LOG (e.g. "karvo=debug") shows the clipboard's log lines while the tests run.
    if (const char* spec = std::getenv("KARVO_LOG"))
        if (auto filter = karvo::log::Filter::parse(spec)) karvo::log::install(*filter);
    if (!karvo::test::entered_private_network()) return 1;
    return RUN_ALL_TESTS();
}
