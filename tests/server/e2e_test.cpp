// Real headless daemons sign in to a real karvo-server, approved through the admin command line,
// and share a clipboard; a removed device learns so at its next refresh.
#include "fixture.hpp"

#include <gtest/gtest.h>

using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

TEST(ServerE2e, DevicesSignInShareAClipAndARemovedDeviceIsSignedOut)
{
    TempDir tmp;
    ServerProc server(tmp.path() / "server");
    ASSERT_EQ(server.admin({"users", "add", "ana@example.com"}).status, 0);
    DaemonProc laptop(tmp.path(), "laptop"), buildbox(tmp.path(), "buildbox");
    for (auto* d : {&laptop, &buildbox}) {
        auto r = d->login(server, "ana@example.com");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("Signed in as ana@example.com.\n")) << r.out;
    }

    EXPECT_TRUE(eventually([&] { return buildbox.peer_names() == std::vector<std::string>{"laptop"}; }, 10s));
    EXPECT_TRUE(eventually([&] { return laptop.peer_names() == std::vector<std::string>{"buildbox"}; }, 30s));
    EXPECT_EQ(laptop.status()["console_url"], server.url() + "/console");

    ASSERT_EQ(buildbox.karvo({"copy", "make deploy ENV=staging"}).status, 0);
    EXPECT_TRUE(eventually([&] { return laptop.karvo({"paste"}).out == "make deploy ENV=staging"; }, 20s))
        << laptop.log();

    // Remove buildbox on the server: at its next refresh it is signed out and says so.
    ASSERT_TRUE(server.remove_device("buildbox"));
    EXPECT_TRUE(eventually(
        [&] {
            return buildbox.karvo({"status"}).out.find("This device was removed. Log in again to sync.") !=
                   std::string::npos;
        },
        30s))
        << buildbox.karvo({"status"}).out;
    EXPECT_TRUE(eventually([&] { return laptop.peer_names().empty(); }, 30s));
}

}  // namespace
