// The tray app as a process: the real `run` that ends the process on quit, and the real karvo_tray
// beside its daemon on an X display.
#include "support/procs.hpp"
#include "support/support.hpp"
#include "support/x11.hpp"
#include "tray/bus/bus.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// The path of the running test binary, so a child can start this same executable with
// --tray-child.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

}  // namespace

TEST(TrayProcess, QuitEndsTheProcessWithZero)
{
    TempDir tmp;
    Watcher watcher;
    Process child({self_exe(), "--tray-child"}, {}, tmp / "err", tmp / "out");
    // give_up turns true once the child has exited, so a child that dies early ends the wait at
    // once instead of after the 30 s limit.
    auto service = watcher.first_item([&] { return child.wait(0ms).has_value(); });
    ASSERT_FALSE(service.empty()) << read_file(tmp / "err");
    ItemClient client(service);
    // The label comes from signed_in_status(), which tray_child shows; eventually polls until the
    // tray has published its first layout.
    ASSERT_TRUE(eventually([&] { return client.first_label() == "Syncing · ana_b@example.com"; }));

    ASSERT_TRUE(client.click("Pause sync"));
    // tray_child prints each command it receives, so a click on "Pause sync" over a status that is
    // not paused shows up as "pause true".
    ASSERT_TRUE(eventually([&] { return read_file(tmp / "out") == "pause true\n"; }));
    ASSERT_TRUE(client.click("Quit karvo"));
    EXPECT_EQ(child.wait(20s), 0) << read_file(tmp / "err");
    // The process ends without waiting for anyone to take the queued Quit.
    auto out = read_file(tmp / "out");
    EXPECT_TRUE(out == "pause true\n" || out == "pause true\nquit\n") << out;
}

TEST(TrayProcess, WithoutATrayItLogsAndRunsOn)
{
    using Env = std::map<std::string, std::optional<std::string>>;
    // A nullopt value in env stands for a variable the child starts without, as the last case's
    // expected message shows.
    struct Case {
        const char* name;
        Env env;
        const char* logged;
    };
    // For the missing bus, the message is matched only up to ": ", because the connection error
    // text after it is not fixed here.
    const Case cases[] = {
        {"no watcher on the bus", {},
         "ERROR karvo: tray icon: no system tray on this desktop (nothing owns org.kde.StatusNotifierWatcher)"},
        {"no session bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
         "ERROR karvo: tray icon: cannot connect to the D-Bus session bus: "},
        {"no bus address", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}},
         "ERROR karvo: tray icon: cannot connect to the D-Bus session bus: neither DBUS_SESSION_BUS_ADDRESS nor "
         "XDG_RUNTIME_DIR is set"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        RunOptions o;
        o.env = c.env;
        Process child({self_exe(), "--tray-child"}, o, tmp / "err", tmp / "out");
        // The match is on a substring, since the error log may hold other lines too.
        EXPECT_TRUE(eventually([&] { return read_file(tmp / "err").find(c.logged) != std::string::npos; }))
            << c.name << ": " << read_file(tmp / "err");
        // The child is still running 200 ms after logging the error: a tray that cannot show its
        // icon does not end the app.
        EXPECT_FALSE(child.wait(200ms).has_value()) << c.name << ": the app goes on without an icon";
    }
}

TEST(TrayProcess, KarvoTrayFollowsItsDaemonAndQuits)
{
    TempDir tmp;
    // Xvfb supplies the X display that karvo_tray is given through DISPLAY below.
    Xvfb x;
    ServerProc server(tmp / "server");
    ASSERT_EQ(server.admin({"users", "add", "ana@example.com"}).status, 0);
    Watcher watcher;
    auto dir = tmp / "state";
    fs::create_directories(dir);
    RunOptions o;
    o.env["KARVO_STATE_DIR"] = dir.string();
    o.env["KARVO_DEVICE_NAME"] = "desk";
    o.env["KARVO_LOG"] = "karvo=debug,warn";
    o.env["DISPLAY"] = x.display();
    Process tray({KARVO_TRAY_BIN}, o, tmp / "tray.log");
    auto service = watcher.first_item([&] { return tray.wait(0ms).has_value(); });
    ASSERT_FALSE(service.empty()) << read_file(tmp / "tray.log");
    ItemClient client(service);
    ASSERT_TRUE(eventually([&] { return client.first_label() == "Signed out"; })) << read_file(tmp / "tray.log");
    EXPECT_NE(client.layout().find("This device: desk"), nullptr);
    EXPECT_EQ(client.tooltip(), "karvo — signed out");

    // One tray per state directory.
    auto second = run({KARVO_TRAY_BIN}, o);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("karvo is already running for " + dir.string()), std::string::npos) << second.err;

    // Signing in from the terminal shows in the tray: first the wait for the browser, then the account.
    RunOptions lo;
    lo.timeout = 60s;
    Process login({KARVO_BIN, "--state-dir", dir.string(), "login", "--server", server.url()}, lo, tmp / "login.err",
                  tmp / "login.out");
    std::smatch m;
    std::string out;
    // Captures the sign-in URL that login prints on a line of its own, indented four spaces, so
    // the server can approve it.
    static const std::regex link(R"(\n    (http://\S+/signin/\w+)\n)");
    ASSERT_TRUE(eventually([&] {
        out = read_file(tmp / "login.out");
        return std::regex_search(out, m, link);
    })) << read_file(tmp / "login.err");
    // While login waits for the browser, the tray shows the pending sign-in state that the daemon
    // reports.
    EXPECT_TRUE(eventually([&] { return client.first_label() == "Waiting for sign-in…"; }));
    // Approving the captured link for the user finishes the login, which should then exit with 0.
    EXPECT_TRUE(server.approve(m[1].str(), "ana@example.com"));
    EXPECT_EQ(login.wait(30s), 0) << read_file(tmp / "login.err");
    EXPECT_TRUE(eventually([&] { return client.first_label() == "Syncing · ana@example.com"; }));
    // "0 of 0", because no other device has signed in to this server.
    EXPECT_TRUE(eventually([&] { return client.tooltip() == "karvo — 0 of 0 devices online"; }));

    // A click goes to the daemon, whose new status comes back to the tray.
    ASSERT_TRUE(client.click("Pause sync"));
    EXPECT_TRUE(eventually([&] { return client.first_label() == "Paused · ana@example.com"; }));
    EXPECT_TRUE(eventually([&] { return client.tooltip() == "karvo — paused"; }));
    // The CLI's status command on the same state directory still succeeds after the pause.
    auto status = run({KARVO_BIN, "--state-dir", dir.string(), "status"});
    EXPECT_EQ(status.status, 0) << status.err;

    ASSERT_TRUE(client.click("Quit karvo"));
    // Quit makes the tray process itself exit, with 0.
    EXPECT_EQ(tray.wait(20s), 0) << read_file(tmp / "tray.log");
}
