// karvo.exe under Wine as a Windows user runs it: a headless daemon beside a Linux one, signed in to
// the same karvo-server, and its command line.
#include "e2e/fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

fs::path windows_exe()
{
    const char* exe = std::getenv("KARVO_WINDOWS_EXE");
    return exe ? fs::path(exe) : fs::path();
}

// A Windows device: karvo.exe with its state directory under the test's folder.
class WindowsDevice : public DaemonProc {
public:
    WindowsDevice(const TempDir& tmp, std::string name, bool start = true)
        : DaemonProc(tmp.path(), std::move(name), {}, DaemonLaunch{.start = start, .windows_exe = windows_exe()})
    {
    }
    RunResult login(const Server& server) { return DaemonProc::login(server, server.user()); }
};

// Text that shows any change on the way: line ends of both kinds, a NUL-free UTF-8 mix, 256 KiB.
std::string large_text(char tag)
{
    std::string line = std::string("clip ") + tag + " \xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\x8B\r\nand a bare line end\n";
    std::string out;
    while (out.size() + line.size() <= 256 * 1024) out += line;
    out.append(256 * 1024 - out.size(), tag);
    return out;
}

}  // namespace

TEST(WindowsE2e, SyncsWithALinuxDeviceBothWaysWhole)
{
    ASSERT_TRUE(fs::exists(windows_exe())) << "KARVO_WINDOWS_EXE does not name karvo.exe (scripts/build.sh windows)";
    TempDir tmp;
    Server server(tmp);
    Device linux_box(tmp, "linux-box");
    WindowsDevice laptop(tmp, "laptop");
    auto in = laptop.login(server);
    ASSERT_EQ(in.status, 0) << in.out << in.err << laptop.log();
    ASSERT_EQ(linux_box.login(server).status, 0);
    auto listed = server.admin({"devices", "list"});
    EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(laptop +windows )"))) << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(linux-box +linux )"))) << listed.out;
    ASSERT_TRUE(eventually([&] { return laptop.peer_names() == std::vector<std::string>{"linux-box"}; }, 30s))
        << laptop.log();
    ASSERT_TRUE(eventually([&] { return linux_box.peer_names() == std::vector<std::string>{"laptop"}; }, 30s));

    auto from_windows = large_text('w');
    ASSERT_EQ(laptop.karvo({"copy"}, from_windows).status, 0);
    EXPECT_TRUE(eventually([&] { return linux_box.paste() == from_windows; }, 30s)) << laptop.log() << linux_box.log();
    EXPECT_EQ(laptop.paste(), from_windows);  // stdin and stdout carry bytes: no CRLF translation

    auto from_linux = large_text('l');
    ASSERT_EQ(linux_box.karvo({"copy"}, from_linux).status, 0);
    EXPECT_TRUE(eventually([&] { return laptop.paste() == from_linux; }, 30s)) << laptop.log();
}

TEST(WindowsE2e, TheCommandLineDrivesTheWindowsDaemon)
{
    ASSERT_TRUE(fs::exists(windows_exe())) << "KARVO_WINDOWS_EXE does not name karvo.exe";
    TempDir tmp;
    WindowsDevice laptop(tmp, "laptop");

    auto st = laptop.karvo({"status"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("device   laptop"), std::string::npos) << st.out;
    EXPECT_EQ(laptop.karvo({"copy", "typed on Windows"}).status, 0);
    EXPECT_EQ(laptop.paste(), "typed on Windows");

    EXPECT_EQ(laptop.karvo({"pause"}).status, 0);
    EXPECT_EQ(laptop.status()["paused"], true);
    EXPECT_EQ(laptop.karvo({"resume"}).status, 0);
    EXPECT_EQ(laptop.status()["paused"], false);
    EXPECT_EQ(laptop.karvo({"agent", "--read", "on"}).status, 0);
    EXPECT_EQ(laptop.status()["agent_read"], true);
    auto agent = laptop.karvo({"agent"});
    EXPECT_EQ(agent.status, 0) << agent.err;

    // A second daemon on the same state directory is refused and leaves the first one serving.
    WindowsDevice twin(tmp, "laptop", false);
    auto& second = twin.spawn();
    auto code = second.wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(twin.log().find("already running"), std::string::npos) << twin.log();
    EXPECT_EQ(laptop.paste(), "typed on Windows");

    // Ctrl+C (SIGINT to the Wine process) stops it in order.
    EXPECT_EQ(laptop.stop(), std::optional<int>(0));
}
