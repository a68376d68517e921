// Real headless daemons sign in to a real karvo-server, approved through the admin command line,
// and share a clipboard; a removed device learns so at its next refresh.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// Signs `d` in to `server` for `user`, approving through the admin command line.
void sign_in(DaemonProc& d, const ServerProc& server, const std::string& user)
{
    auto link = d.start_login(server.url());
    ASSERT_FALSE(link.empty());
    auto ok = server.admin({"pending", "approve", link, "--user", user});
    ASSERT_EQ(ok.status, 0) << ok.err;
    auto r = d.finish_login();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("Signed in as " + user + ".\n")) << r.out;
}

TEST(ServerE2e, DevicesSignInShareAClipAndARemovedDeviceIsSignedOut)
{
    TempDir tmp;
    ServerProc server(tmp.path() / "server");
    ASSERT_EQ(server.admin({"users", "add", "ana@example.com"}).status, 0);
    DaemonProc laptop(tmp.path(), "laptop"), buildbox(tmp.path(), "buildbox");
    sign_in(laptop, server, "ana@example.com");
    sign_in(buildbox, server, "ana@example.com");

    EXPECT_TRUE(eventually([&] { return buildbox.peer_names() == std::vector<std::string>{"laptop"}; }, 10s));
    EXPECT_TRUE(eventually([&] { return laptop.peer_names() == std::vector<std::string>{"buildbox"}; }, 30s));
    EXPECT_EQ(laptop.status()["console_url"], server.url() + "/console");

    ASSERT_EQ(buildbox.karvo({"copy", "make deploy ENV=staging"}).status, 0);
    EXPECT_TRUE(eventually([&] { return laptop.karvo({"paste"}).out == "make deploy ENV=staging"; }, 20s)) << laptop.log();

    // Remove buildbox on the server: at its next refresh it is signed out and says so.
    auto list = server.admin({"devices", "list"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list.out, m, std::regex(R"(\n(\d+) +buildbox )"))) << list.out;
    ASSERT_EQ(server.admin({"devices", "remove", m[1].str()}).status, 0);
    EXPECT_TRUE(eventually([&] { return buildbox.karvo({"status"}).out.find("This device was removed. Log in again to sync.") !=
                                        std::string::npos; }, 30s))
        << buildbox.karvo({"status"}).out;
    EXPECT_TRUE(eventually([&] { return laptop.peer_names().empty(); }, 30s));
}

}  // namespace
