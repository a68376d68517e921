// A real `karvo daemon --headless` driven through the terminal commands and its HTTP control API.
#include "support/procs.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// Written before a restart, this state has a token and a server on the discard port, so the daemon
// counts as signed in while nothing answers; the key order and two-space indent follow the layout
// the settings test checks.
const std::string not_signed_in_state =
    "{\n  \"server\": \"http://127.0.0.1:9\",\n  \"token\": \"device-token\",\n  \"paused\": false,\n"
    "  \"agent_read\": false,\n  \"agent_write\": false\n}";

}  // namespace

TEST(DaemonE2e, StatusOfAFreshDeviceAndCleanInterrupt)
{
    TempDir tmp;
    // The designated initializer skips the automatic start so the test calls start() itself and
    // can restart the same process object later.
    DaemonProc d(tmp.path(), "box", {}, {.start = false});
    d.start();
    auto st = d.karvo({"status"});
    // The status output is compared byte for byte, including its column alignment and the sign-in
    // state of a fresh device.
    EXPECT_EQ(st.out, "server   https://karvo.invalid\n"
                      "device   box\n"
                      "account  (signed out)\n"
                      "clips    0 sent, 0 received\n"
                      "agents   read off, write off\n");
    auto ctl = nlohmann::json::parse(read_file(d.dir() / "control.json"));
    // The control token is always 48 characters, and device.key is exactly 64 bytes as read from
    // the file.
    EXPECT_EQ(ctl["token"].get<std::string>().size(), 48u);
    EXPECT_EQ(read_file(d.dir() / "device.key").size(), 64u);
    EXPECT_FALSE(fs::exists(d.dir() / "state.json"));  // nothing changed yet
    // stop() returns the exit status, and a clean interrupt must give 0; the log must also contain
    // the startup line.
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(d.log().find("karvo up"), std::string::npos);
}

TEST(DaemonE2e, CopyAndPasteEveryWay)
{
    TempDir tmp;
    DaemonProc d(tmp.path(), "box", {}, {.start = false});
    d.start();
    auto paste = [&] { return d.karvo({"paste"}).out; };
    EXPECT_EQ(paste(), "");
    EXPECT_EQ(d.karvo({"copy", "hi"}).status, 0);
    EXPECT_TRUE(eventually([&] { return paste() == "hi"; }));
    EXPECT_EQ(d.karvo({"copy"}, "hi\n").status, 0);
    EXPECT_TRUE(eventually([&] { return paste() == "hi\n"; }));
    // An empty POST /copy answers 204 and empties the clipboard, as the next wait shows.
    EXPECT_EQ(d.request("POST", "/copy", "", std::nullopt, "").status, 204);
    EXPECT_TRUE(eventually([&] { return paste().empty(); }));

    // 262144 bytes (256 KiB) is accepted exactly, while one byte more (262145) is refused with 413
    // both through the command and by a raw request.
    std::string exact(262144, 'x');
    EXPECT_EQ(d.karvo({"copy"}, exact).status, 0);
    EXPECT_TRUE(eventually([&] { return paste() == exact; }));
    auto over = d.karvo({"copy"}, exact + "y");
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err, "Error: 413 Payload Too Large: clip too large\n");
    EXPECT_EQ(d.request("POST", "/copy", exact + "y", std::nullopt, "").status, 413);
    EXPECT_EQ(d.request("POST", "/copy", "\xff\xfe", std::nullopt, "").status, 400);
    auto bad = d.karvo({"copy"}, "\xff\xfe");
    EXPECT_EQ(bad.status, 1);
    // The rejected oversize and invalid-UTF-8 copies leave the last accepted clip in place.
    EXPECT_EQ(paste(), exact);
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonE2e, HttpAnswersOfTheRealServer)
{
    TempDir tmp;
    DaemonProc d(tmp.path(), "box", {}, {.start = false});
    d.start();
    auto token = nlohmann::json::parse(read_file(d.dir() / "control.json"))["token"].get<std::string>();
    // Each header fails with 401: a lowercase scheme, two spaces, a token one character short (47
    // of 48), another scheme, and no header at all; so both the scheme and the spacing must match
    // exactly.
    for (std::string auth :
         {"bearer " + token, "Bearer  " + token, "Bearer " + token.substr(0, 47), "Token " + token, std::string()})
        EXPECT_EQ(d.request("GET", "/status", {}, auth).status, 401) << auth;
    struct Case {
        std::string method;
        std::string target, body, content_type;
        int status;
    };
    // The table maps errors to statuses: an unsupported method gives 405, an unknown path 404, a
    // JSON body sent as text/plain 415, a JSON body that does not parse 400, JSON that parses but
    // is rejected 422, and a negative history limit 400.
    for (const auto& c : std::vector<Case>{{"PUT", "/copy", "x", "", 405},
                                           {"GET", "/nothing", "", "", 404},
                                           {"POST", "/pause", R"({"paused":true})", "text/plain", 415},
                                           {"POST", "/pause", "{", "application/json", 400},
                                           {"POST", "/agent/access", R"({"read":true})", "application/json", 422},
                                           {"GET", "/agent/history?limit=-1", "", "", 400}})
        EXPECT_EQ(d.request(c.method, c.target, c.body, std::nullopt, c.content_type).status, c.status) << c.target;
    // Read access starts off, so history is refused with 403 and the hint names the command that
    // turns it on.
    auto off = d.request("GET", "/agent/history");
    EXPECT_EQ(off.status, 403);
    EXPECT_EQ(off.body, "agent read access is off on this device (turn it on with `karvo agent --read on`)");
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonE2e, AgentWritesHistoryAndRefusals)
{
    TempDir tmp;
    DaemonProc d(tmp.path(), "box", {}, {.start = false});
    d.start();
    auto write = [&](const std::string& body) { return d.request("POST", "/agent/write", body); };
    auto refused = write(R"({"text":"x"})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "agent write access is off on this device (turn it on with `karvo agent --write on`)");
    auto agent = d.karvo({"agent", "--write", "on"});
    EXPECT_EQ(agent.out, "agent read   off\nagent write  on\n");
    // Once write access is on, the next check is sign-in, so a signed-out daemon answers with this
    // text instead.
    EXPECT_EQ(write(R"({"text":"x"})").body, "this device is not signed in");
    EXPECT_EQ(d.stop(), 0);

    // Signed in (a token, a server nobody answers on), agent access on.
    write_file(d.dir() / "state.json", not_signed_in_state);
    d.start();
    EXPECT_EQ(d.karvo({"agent", "--read", "on", "--write", "on"}).out, "agent read   on\nagent write  on\n");
    EXPECT_EQ(d.request("GET", "/agent/history").body, "[]");
    // The unknown device name is echoed back in quotes with its inner quote escaped.
    auto none = write(R"({"text":"x","device":"lap\"top"})");
    EXPECT_EQ(none.status, 403);
    EXPECT_EQ(none.body, R"(no device named "lap\"top" on this account (see list_devices))");
    // Naming this device's own name puts the text only on the local clipboard, with status 200.
    auto self = write(R"({"text":"for me","device":"box"})");
    EXPECT_EQ(self.status, 200);
    EXPECT_EQ(self.body, "put on the clipboard of box (this device)");
    EXPECT_TRUE(eventually([&] { return d.karvo({"paste"}).out == "for me"; }));
    // The self write plus nine writes here make 10 within the minute, so the eleventh hits the
    // limit and is refused with 403.
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(write(R"({"text":"w)" + std::to_string(i) + R"("})").body,
                  "put on the clipboard of this device and every other device");
    auto eleventh = write(R"({"text":"too many"})");
    EXPECT_EQ(eleventh.status, 403);
    EXPECT_EQ(eleventh.body, "rate limit: at most 10 agent clips per minute");

    auto history = [&](const std::string& q) {
        return nlohmann::json::parse(d.request("GET", "/agent/history" + q).body);
    };
    // Without a limit only one entry comes back, and it is w9, the latest write; limit=0 also
    // returns one entry.
    EXPECT_EQ(history("").size(), 1u);
    EXPECT_EQ(history("")[0]["text"], "w9");
    EXPECT_EQ(history("")[0]["source"], "agent");
    EXPECT_EQ(history("?limit=0").size(), 1u);
    // limit=50 returns all 10 clips: the self write and w1 to w9, but not the refused eleventh.
    EXPECT_EQ(history("?limit=50").size(), 10u);
    // The refused write is not counted either, so the status shows 10 sent.
    EXPECT_NE(d.karvo({"status"}).out.find("clips    10 sent, 0 received\n"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonE2e, SettingsAreSavedInTheirLayoutAndKeptAcrossARestart)
{
    TempDir tmp;
    DaemonProc d(tmp.path(), "box", {}, {.start = false});
    d.start();
    EXPECT_EQ(d.karvo({"pause"}).status, 0);
    EXPECT_EQ(d.karvo({"agent", "--read", "on"}).status, 0);
    EXPECT_TRUE(eventually([&] {
        // The state file is compared byte for byte; a signed-out device saves server and token as
        // null.
        return read_file(d.dir() / "state.json") ==
               "{\n  \"server\": null,\n  \"token\": null,\n  \"paused\": true,\n  \"agent_read\": true,\n"
               "  \"agent_write\": false\n}";
    })) << read_file(d.dir() / "state.json");
    EXPECT_EQ(d.stop(), 0);
    // After the restart, status reports the saved pause and agent read setting.
    d.start();
    auto st = d.karvo({"status"}).out;
    EXPECT_NE(st.find("sync     PAUSED\n"), std::string::npos) << st;
    EXPECT_NE(st.find("agents   read on, write off\n"), std::string::npos) << st;
    EXPECT_EQ(d.karvo({"resume"}).status, 0);
    EXPECT_TRUE(eventually([&] { return d.karvo({"status"}).out.find("PAUSED") == std::string::npos; }));
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonE2e, OneDaemonPerStateDirectory)
{
    TempDir tmp;
    // A control file left by a crashed daemon does not block a start.
    DaemonProc d(tmp.path(), "box", {}, {.start = false});
    // The leftover control file points at the discard port and holds an all-zero token, as a
    // crashed daemon would leave it.
    write_file(d.dir() / "control.json", R"({"port":9,"token":")" + std::string(48, '0') + "\"}");
    d.start();
    auto control = read_file(d.dir() / "control.json");
    // The new daemon replaced the stale file, so its zero token is gone.
    EXPECT_EQ(control.find(std::string(48, '0')), std::string::npos);

    DaemonProc second(tmp.path(), "box", {}, {.start = false});
    // A second daemon on the same directory must exit within 20 s; ASSERT stops the test if wait
    // gives no status.
    auto status = second.spawn().wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(second.log().find("Error: karvo is already running for " + d.dir().string() + "\n"), std::string::npos)
        << second.log();
    // The refused daemon leaves the running one's control file as it was.
    EXPECT_EQ(read_file(d.dir() / "control.json"), control);

    // Another directory runs side by side.
    TempDir other;
    DaemonProc d2(other.path(), "other");
    // A daemon in another directory writes its own control file, with different contents.
    EXPECT_NE(read_file(d2.dir() / "control.json"), control);
    EXPECT_EQ(d2.stop(), 0);
    EXPECT_EQ(d.stop(), 0);
}
