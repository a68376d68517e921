// A Wayland desktop and an X11 desktop: one host (a network namespace of its own) runs a headless
// sway and a `karvo daemon` on its Wayland clipboard, the other an Xvfb and a daemon on its X11
// clipboard, the hosts joined by a veth pair. Text copied with wl-copy lands where xclip reads it,
// and text copied with xclip lands where wl-paste reads it.
#include "e2e/lan_hosts.hpp"
#include "support/wayland.hpp"
#include "support/x11.hpp"

#include <gtest/gtest.h>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

TEST(WaylandE2e, ASwaySessionAndAnX11SessionShareTheClipboardBothWays)
{
    if (auto why = wayland_unsupported(); !why.empty()) GTEST_SKIP() << why;
    TempDir tmp;
    Host a(tmp, "a"), b(tmp, "b");
    join(a, b);
    Sway sway(a.prefix());
    Xvfb x(b.prefix());
    // No DISPLAY on a: the daemon finds the compositor through WAYLAND_DISPLAY alone.
    a.env["WAYLAND_DISPLAY"] = sway.socket();
    sign_in_both(a, b, std::string(), x.display());
    ASSERT_NE(read_file(a.dir / "daemon.log").find("using the Wayland clipboard"), std::string::npos)
        << read_file(a.dir / "daemon.log");

    auto on_a = [&](std::vector<std::string> argv) {
        auto p = a.prefix();
        p.insert(p.end(), {"/usr/bin/env", "WAYLAND_DISPLAY=" + sway.socket()});
        p.insert(p.end(), argv.begin(), argv.end());
        return p;
    };
    auto on_b = [&](std::vector<std::string> argv) {
        auto p = b.prefix();
        p.insert(p.end(), {"/usr/bin/env", "DISPLAY=" + x.display()});
        p.insert(p.end(), argv.begin(), argv.end());
        return p;
    };

    write_file(tmp / "from-a", "copied on sway \xe2\x9c\x93");
    Process wl_copy(on_a({"/bin/sh", "-c", "exec /usr/bin/wl-copy --foreground < \"$0\"", (tmp / "from-a").string()}),
                    RunOptions{}, tmp / "wl-copy.err");
    EXPECT_TRUE(eventually(
        [&] {
            return run(on_b({"/usr/bin/xclip", "-selection", "clipboard", "-o"}), RunOptions{.timeout = 10s}).out ==
                   "copied on sway \xe2\x9c\x93";
        },
        30s))
        << read_file(a.dir / "daemon.log") << read_file(b.dir / "daemon.log");

    write_file(tmp / "from-b", "and from X11\n");
    Process xclip(on_b({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", (tmp / "from-b").string()}),
                  RunOptions{}, tmp / "xclip.err");
    EXPECT_TRUE(eventually(
        [&] {
            return run(on_a({"/usr/bin/wl-paste", "--no-newline"}), RunOptions{.timeout = 10s}).out == "and from X11\n";
        },
        30s))
        << read_file(a.dir / "daemon.log") << read_file(b.dir / "daemon.log");
}
