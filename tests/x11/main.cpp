// The X11 clipboard against real X servers and real X programs. The process first moves into a
// network namespace of its own: each test's Xvfb and everything talking to it stay inside.
//
// `karvo_x11_tests frozen-owner TEXT` is not a test run: it owns CLIPBOARD with TEXT on $DISPLAY,
// says "owned" on standard output and stops itself (SIGSTOP), an owner that never answers.
#include "base/log.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"
#include "support/x11.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "frozen-owner") == 0) {
        karvo::test::TestOwner owner({argv[2]});
        std::printf("owned\n");
        std::fflush(stdout);
        ::raise(SIGSTOP);
        for (;;) ::pause();
    }
    ::testing::InitGoogleTest(&argc, argv);
    // KARVO_LOG (e.g. "karvo=debug") shows the clipboard's log lines while the tests run.
    if (const char* spec = std::getenv("KARVO_LOG"))
        if (auto filter = karvo::log::Filter::parse(spec)) karvo::log::install(*filter);
    if (!karvo::test::entered_private_network()) return 1;
    return RUN_ALL_TESTS();
}
