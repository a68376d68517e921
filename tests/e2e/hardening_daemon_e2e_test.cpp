// The daemon under an unlucky user and a hostile neighbourhood: a hung coordination server, a state
// directory that cannot be written, a second daemon on the same state, a login to something that is
// no server.
#include "e2e/fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

using namespace karvo::test;
using namespace std::chrono_literals;

// The server hangs after both devices signed in: clips keep flowing both ways, however many.
TEST(HardeningE2e, AHungServerStopsNoClip)
{
    TempDir tmp;
    Server server(tmp);
    Device a(tmp, "a"), b(tmp, "b");
    ASSERT_EQ(a.login(server).status, 0);
    ASSERT_EQ(b.login(server).status, 0);
    ASSERT_TRUE(eventually([&] { return a.peer_names() == std::vector<std::string>{"b"}; }, 20s));
    ASSERT_TRUE(eventually([&] { return b.peer_names() == std::vector<std::string>{"a"}; }, 20s));
    server.hang();
    std::this_thread::sleep_for(1500ms);  // let a refresh of each device hang

    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.post_copy("copy " + std::to_string(i)), 204);
    EXPECT_TRUE(eventually([&] { return b.paste() == "copy 99"; }, 20s)) << b.log();
    EXPECT_EQ(b.karvo({"copy", "back from b"}).status, 0);
    EXPECT_TRUE(eventually([&] { return a.paste() == "back from b"; }, 20s));
    // Commands are answered at once too.
    RunOptions quick;
    quick.timeout = 5s;
    EXPECT_EQ(run({KARVO_BIN, "--state-dir", a.dir().string(), "pause"}, quick).status, 0);
    EXPECT_EQ(a.status()["paused"], true);
}

// "state.json" cannot be written: the command that changed it fails and says why; the daemon runs on
// and saves once it can.
TEST(HardeningE2e, AFailedSaveFailsTheCommandNotTheDaemon)
{
    TempDir tmp;
    Device d(tmp, "box");
    fs::create_directory(d.dir() / "state.tmp");  // the temporary file cannot be made, even by root
    auto r = d.karvo({"pause"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not save " + (d.dir() / "state.json").string()), std::string::npos) << r.err;
    r = d.karvo({"agent", "--read", "on"});
    EXPECT_EQ(r.status, 1) << r.err;
    auto st = d.status();
    EXPECT_EQ(st["paused"], true);
    EXPECT_EQ(st["agent_read"], true);
    EXPECT_FALSE(d.proc().wait(0ms).has_value()) << d.log();

    fs::remove(d.dir() / "state.tmp");
    EXPECT_TRUE(eventually([&] {
        auto saved = read_file(d.dir() / "state.json");
        return saved.find(R"("paused": true)") != std::string::npos && saved.find(R"("agent_read": true)") != std::string::npos;
    }, 20s));
}

// One daemon per state directory, whatever "control.json" says and even when the first one does not
// answer (stopped): a second start is refused at once.
TEST(HardeningE2e, ASecondDaemonIsRefusedWhileTheFirstLives)
{
    TempDir tmp;
    Device first(tmp, "box");
    RunOptions o;
    o.env["KARVO_STATE_DIR"] = first.dir().string();
    o.timeout = 10s;
    const std::vector<std::string> second{KARVO_BIN, "daemon", "--headless"};
    const std::string refused = "Error: karvo is already running for " + first.dir().string() + "\n";

    fs::remove(first.dir() / "control.json");
    auto r = run(second, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);

    first.proc().signal(SIGSTOP);
    r = run(second, o);
    first.proc().signal(SIGCONT);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);
}

// A sign-in to an address that is no coordination server is refused and changes nothing.
TEST(HardeningE2e, ALoginToSomethingThatIsNoServerIsRefused)
{
    TempDir tmp;
    Device d(tmp, "box");
    auto before = read_file(d.dir() / "state.json");
    for (const char* address : {"file:///etc/passwd", "gopher://example.com", "https://user:pw@example.com", "https:// spaced"}) {
        auto r = d.karvo({"login", "--server", address});
        EXPECT_EQ(r.status, 1) << address;
        EXPECT_NE(r.err.find("invalid server address"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(d.dir() / "state.json"), before);
    EXPECT_NE(d.status()["server"], "file:///etc/passwd");
}
