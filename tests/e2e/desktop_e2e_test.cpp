// Two desktops: each host (a network namespace of its own, joined by a veth pair) runs its own X
// server and a `karvo daemon` on that display's clipboard. Text copied with xclip on one display
// lands on the other display's clipboard, where xclip reads it.
#include "e2e/lan_hosts.hpp"
#include "support/x11.hpp"

#include <gtest/gtest.h>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

struct Desktop {
    Host& host;
    Xvfb x;
    explicit Desktop(Host& h) : host(h), x(h.prefix()) {}

    std::vector<std::string> xclip(std::vector<std::string> args) const
    {
        auto argv = host.prefix();
        argv.insert(argv.end(), {"/usr/bin/env", "DISPLAY=" + x.display(), "/usr/bin/xclip", "-selection", "clipboard"});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // Copies like a user: xclip owns the selection until the object goes.
    std::unique_ptr<Process> copy(const std::string& text) const
    {
        auto file = host.dir / "copied";
        write_file(file, text);
        return std::make_unique<Process>(xclip({"-quiet", "-i", file.string()}), RunOptions{}, host.dir / "xclip.err");
    }
    std::string paste() const { return run(xclip({"-o"}), RunOptions{.timeout = 20s}).out; }
};

}  // namespace

TEST(DesktopE2e, TextCopiedOnOneDisplayIsOnTheOthersClipboard)
{
    TempDir tmp;
    Host a(tmp, "a"), b(tmp, "b");
    join(a, b);
    Desktop da(a), db(b);
    sign_in_both(a, b, da.x.display(), db.x.display());

    auto copied = da.copy("copied on a\n");
    EXPECT_TRUE(eventually([&] { return db.paste() == "copied on a\n"; }, 30s)) << read_file(a.dir / "daemon.log")
                                                                              << read_file(b.dir / "daemon.log");
    EXPECT_EQ(b.karvo({"paste"}).out, "copied on a\n");

    auto back = db.copy("and \xe2\x9c\x93 from b");
    EXPECT_TRUE(eventually([&] { return da.paste() == "and \xe2\x9c\x93 from b"; }, 30s)) << read_file(b.dir / "daemon.log");
}
