// Devices signing in through karvo-server and sharing a clipboard.
#include "e2e/fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <regex>

using namespace karvo::test;
using namespace std::chrono_literals;

TEST(AccountE2e, ThreeDevicesSignInAndShareAClipboard)
{
    TempDir tmp;
    Server server(tmp, "ana@example.com");
    // A device named "Zed" is chosen so the byte order of peer names shows: 'Z' is 0x5A and 'a' is
    // 0x61, so "Zed" sorts before "alpha" and zeta's list reads {"Zed", "alpha"}, not the
    // alphabetical order a case-insensitive sort would give.
    Device alpha(tmp, "alpha"), Zed(tmp, "Zed"), zeta(tmp, "zeta");

    auto first = alpha.login(server);
    EXPECT_EQ(first.status, 0) << first.err;
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // the sign-in prompt and the server's /signin/ path; the rest of the link after that prefix is
    // not checked.
    EXPECT_EQ(first.out.rfind("To sign in, open:\n\n    " + server.url() + "/signin/", 0), 0u) << first.out;
    EXPECT_TRUE(first.out.ends_with("\n\nSigned in as ana@example.com.\n")) << first.out;
    EXPECT_EQ(Zed.login(server).status, 0);
    EXPECT_EQ(zeta.login(server).status, 0);

    // The last one in lists the others at once, sorted by bytes; the others within a refresh.
    EXPECT_TRUE(eventually([&] { return zeta.peer_names() == std::vector<std::string>{"Zed", "alpha"}; }, 5s));
    EXPECT_TRUE(eventually([&] { return alpha.peer_names() == std::vector<std::string>{"Zed", "zeta"}; }, 30s));
    EXPECT_TRUE(eventually([&] { return Zed.peer_names() == std::vector<std::string>{"alpha", "zeta"}; }, 30s));

    // A copy on any device reaches the others.
    EXPECT_EQ(alpha.karvo({"copy", "from alpha"}).status, 0);
    // The streamed name and log are printed only when the expectation fails, which shows which
    // receiving device missed the clip.
    for (auto* d : {&Zed, &zeta}) EXPECT_TRUE(eventually([&] { return d->paste() == "from alpha"; }, 20s)) << d->name() << d->log();
    // With no text argument, copy takes its text from standard input, and the trailing newline is
    // kept; that is why the other devices must paste "from zeta\n" exactly.
    EXPECT_EQ(zeta.karvo({"copy"}, "from zeta\n").status, 0);
    for (auto* d : {&alpha, &Zed}) EXPECT_TRUE(eventually([&] { return d->paste() == "from zeta\n"; }, 20s)) << d->name();

    // An agent write to one named device reaches only that device, which shows the notice.
    EXPECT_EQ(alpha.karvo({"agent", "--write", "on"}).status, 0);
    // alpha's control.json holds the port and bearer token of its local HTTP API, so curl can call
    // /agent/write directly instead of going through the karvo command.
    auto ctl = nlohmann::json::parse(read_file(tmp / "alpha" / "control.json"));
    auto wrote = run({"/usr/bin/curl", "-s", "-H", "authorization: Bearer " + ctl["token"].get<std::string>(), "-H",
                      "content-type: application/json", "-d", R"({"text":"for Zed","device":"Zed"})",
                      "http://127.0.0.1:" + std::to_string(ctl["port"].get<int>()) + "/agent/write"});
    // Naming a device in the request body makes the daemon answer "sent to Zed" rather than
    // sending to every device.
    EXPECT_EQ(wrote.out, "sent to Zed");
    EXPECT_TRUE(eventually([&] { return Zed.paste() == "for Zed"; }, 20s));
    auto notice = Zed.status()["last_agent_clip"];
    ASSERT_TRUE(notice.is_string());
    // regex_match must cover the whole notice, so any extra text fails; \d\d:\d\d checks only the
    // shape of the time, not its value.
    EXPECT_TRUE(std::regex_match(notice.get<std::string>(), std::regex(R"(Agent on alpha wrote to the clipboard at \d\d:\d\d UTC)")))
        << notice;
    // zeta and alpha still hold "from zeta\n", which shows the write named for Zed reached no
    // other device.
    EXPECT_EQ(zeta.paste(), "from zeta\n");
    EXPECT_EQ(alpha.paste(), "from zeta\n");

    // Pause stops both directions.
    EXPECT_EQ(Zed.karvo({"pause"}).status, 0);
    EXPECT_EQ(Zed.karvo({"copy", "kept on Zed"}).status, 0);
    EXPECT_EQ(alpha.karvo({"copy", "not for Zed"}).status, 0);
    // Waiting until zeta has alpha's clip shows it was sent out; the extra second gives a paused
    // Zed time in which the clip could have arrived, before checking that it did not.
    EXPECT_TRUE(eventually([&] { return zeta.paste() == "not for Zed"; }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Zed.paste(), "kept on Zed");
    // alpha keeping "not for Zed" shows Zed's own copy made while paused was never sent out
    // either.
    EXPECT_EQ(alpha.paste(), "not for Zed");
    EXPECT_EQ(Zed.karvo({"resume"}).status, 0);
}

TEST(AccountE2e, ARemovedDeviceIsSignedOutAndRefused)
{
    TempDir tmp;
    Server server(tmp);
    Device keep(tmp, "keep"), gone(tmp, "gone");
    ASSERT_EQ(keep.login(server).status, 0);
    ASSERT_EQ(gone.login(server).status, 0);
    EXPECT_TRUE(eventually([&] { return keep.peer_names() == std::vector<std::string>{"gone"}; }, 30s));

    // ASSERT stops the test here if the server could not remove the device, since the later checks
    // would only time out.
    ASSERT_TRUE(server.remove_device("gone"));
    EXPECT_TRUE(eventually([&] { return gone.status()["error"] == "This device was removed. Log in again to sync."; }, 30s));
    // After removal the daemon clears the signed-in user, so status reports null, as it does for a
    // device that never signed in.
    EXPECT_EQ(gone.status()["user"], nullptr);
    EXPECT_NE(gone.log().find("this device was removed from the account; signed out"), std::string::npos);
    // The remaining device stops listing the removed one within one peer refresh.
    EXPECT_TRUE(eventually([&] { return keep.peer_names().empty(); }, 30s));
}

// The server answers a denied sign-in as it answers an expired link: the login fails and says so.
TEST(AccountE2e, ADeniedSignInFailsTheLogin)
{
    TempDir tmp;
    Server server(tmp);
    Device d(tmp, "late");
    // start_login returns the sign-in link, and the admin command denies that pending request
    // before the device finishes its login.
    auto link = d.start_login(server.url());
    ASSERT_EQ(server.admin({"pending", "deny", link}).status, 0);
    auto r = d.finish_login();
    // A denied request gives exit status 1 and the same error text as an expired link, both on
    // stderr and in the daemon's status.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: sign-in link expired\n");
    EXPECT_EQ(d.status()["error"], "sign-in link expired");
}

TEST(AccountE2e, LogoutWithTheServerDownSignsOutLocally)
{
    TempDir tmp;
    Server server(tmp);
    Device d(tmp, "solo");
    ASSERT_EQ(d.login(server).status, 0);
    EXPECT_TRUE(eventually([&] { return d.status()["user"] == "dev@example.com"; }, 10s));
    // The server is stopped before logout so the server-side logout call fails; the command must
    // still exit 0.
    server.stop();
    auto r = d.karvo({"logout"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return d.status()["user"].is_null(); }, 10s));
    EXPECT_TRUE(eventually([&] {
        return d.log().find("WARN karvo::daemon: server logout failed (signed out locally anyway): ") != std::string::npos;
    }, 30s)) << d.log();
    // The saved state has a null token, so the local sign-out outlasts a restart.
    EXPECT_EQ(nlohmann::json::parse(read_file(tmp / "solo" / "state.json"))["token"], nullptr);
}
