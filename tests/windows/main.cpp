// The Windows build under Wine, beside Linux daemons, in a network namespace of its own. One Wine
// prefix serves the whole run (making one takes 10-20 s); it is removed at the end.
#include "support/netns.hpp"
#include "support/procs.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!karvo::test::entered_private_network()) return 1;
    karvo::test::TempDir prefix;
    // No Mono or Gecko offers, no debug chatter, and a wineserver that leaves with the last program.
    ::setenv("WINEPREFIX", prefix.path().c_str(), 1);
    ::setenv("WINEARCH", "win64", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    ::setenv("WINEDEBUG", "-all", 1);
    karvo::test::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    auto boot = karvo::test::run({karvo::test::wine_loader, "wineboot", "--init"}, o);
    if (boot.status != 0) {
        std::fprintf(stderr, "wineboot failed (%d): %s\n", boot.status, boot.err.c_str());
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    karvo::test::run({"/usr/lib/wine/wineserver64", "-k"});
    return rc;
}
