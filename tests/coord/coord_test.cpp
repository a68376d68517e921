// The stand-in coordination server, driven as a real process through the API client.
#include "api/api.hpp"
#include "api/net.hpp"
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace karvo;
using namespace std::chrono_literals;
namespace http = boost::beast::http;

namespace {

// Builds a 64-character key by repeating one character, so each device in a test gets a distinct
// pubkey that is easy to recognise ('a' for the first, 'b' for the second, and so on).
std::string key_of(char c) { return std::string(64, c); }

// A running karvo-coord and what it printed as its origin.
struct Coord {
    // Starts the process and reads its first output line as the origin; the server's own flags
    // follow the binary path, which has to come first as the program argument.
    explicit Coord(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), KARVO_COORD_BIN);
        child = std::make_unique<test::Child>(args);
        auto line = child->line();
        // If the process prints nothing, origin stays empty and port stays 0, and the test's later
        // checks on origin or replies then fail.
        if (line) origin = *line;
        auto colon = origin.rfind(':');
        if (colon != std::string::npos) port = static_cast<unsigned short>(std::stoi(origin.substr(colon + 1)));
    }
    // Sends a raw request to the port without api::Api, for hooks like approve, expire and
    // /admin/hang and for status checks.
    test::Reply post(const std::string& target, const std::string& body = {})
    {
        return test::request(port, http::verb::post, target, body);
    }
    test::Reply get(const std::string& target) { return test::request(port, http::verb::get, target); }

    std::unique_ptr<test::Child> child;
    std::string origin;
    unsigned short port = 0;
};

class CoordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test here is skipped unless test::in_private_network() holds, since the servers
        // need a network namespace of their own.
        if (!test::in_private_network()) GTEST_SKIP() << "needs a network namespace of its own";
    }
};

// Returns the text after the last '/', so ".../signin/xyz" gives "xyz"; with no '/' at all, npos +
// 1 wraps to 0 and the whole string comes back.
std::string id_of_link(const std::string& url) { return url.substr(url.rfind('/') + 1); }

// Signs a device in through the approve hook and returns its token.
std::string sign_in(Coord& coord, const api::Api& api, const std::string& key, const std::string& name)
{
    auto started = api.login_start_blocking(key, name);
    EXPECT_TRUE(started) << started.error().to_string();
    // A failed start has no url to approve, so the helper stops here and returns an empty token.
    if (!started) return {};
    // Approval through the hook answers 303, a redirect after the POST.
    EXPECT_EQ(coord.post("/signin/" + id_of_link(started->url) + "/approve").status, 303u);
    auto polled = api.login_poll_blocking(started->poll);
    EXPECT_TRUE(polled && std::holds_alternative<api::Done>(*polled));
    // The token is returned only when the poll says Done; otherwise the result is "", which
    // callers check with ASSERT_FALSE(token.empty()).
    return polled && std::holds_alternative<api::Done>(*polled) ? std::get<api::Done>(*polled).token : "";
}

TEST_F(CoordTest, SignInPeersRemoveAndLogout)
{
    // The --user value is what each device later sees as peers.me.user.
    Coord coord({"--user", "ann@example.com"});
    ASSERT_TRUE(coord.origin.starts_with("http://127.0.0.1:")) << coord.origin;
    // The origin is passed with a trailing '/' here and without one in the other tests, so both
    // base forms are used.
    api::Api api(coord.origin + "/");

    // Sign-in of the first device, step by step.
    auto started = api.login_start_blocking(key_of('a'), "desk <top> & \"co\"");
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_TRUE(started->url.starts_with(coord.origin + "/signin/")) << started->url;
    // Before approval, the poll answers Pending rather than an error.
    auto pending = api.login_poll_blocking(started->poll);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(std::holds_alternative<api::Pending>(*pending));

    auto page = coord.get("/signin/" + id_of_link(started->url));
    EXPECT_EQ(page.status, 200u);
    // The device name has to appear HTML-escaped on the page, and the raw "<top>" must not appear
    // anywhere.
    EXPECT_NE(page.body.find("desk &lt;top&gt; &amp; &quot;co&quot;"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<top>"), std::string::npos);
    EXPECT_NE(page.body.find("/approve"), std::string::npos);

    EXPECT_EQ(coord.post("/signin/" + id_of_link(started->url) + "/approve").status, 303u);
    auto done = api.login_poll_blocking(started->poll);
    ASSERT_TRUE(done && std::holds_alternative<api::Done>(*done));
    std::string token_a = std::get<api::Done>(*done).token;
    // The issued token must be at least 32 characters long.
    EXPECT_GE(token_a.size(), 32u);

    std::string token_b = sign_in(coord, api, key_of('b'), "laptop");
    ASSERT_FALSE(token_b.empty());
    EXPECT_NE(token_a, token_b);

    // Each device sees the other, not itself; a device is online once it has asked for the list.
    auto a_view = api.peers_blocking(token_a);
    ASSERT_TRUE(a_view) << a_view.error().to_string();
    ASSERT_TRUE(std::holds_alternative<api::Peers>(*a_view));
    auto peers = std::get<api::Peers>(*a_view);
    EXPECT_EQ(peers.me.user, "ann@example.com");
    EXPECT_EQ(peers.me.name, "desk <top> & \"co\"");
    EXPECT_EQ(peers.console_url, coord.origin + "/console");
    ASSERT_EQ(peers.peers.size(), 1u);
    EXPECT_EQ(peers.peers[0].name, "laptop");
    EXPECT_EQ(peers.peers[0].pubkey, key_of('b'));
    // Both devices were signed in from this process, so the reported os must equal this machine's
    // state::os_label().
    EXPECT_EQ(peers.peers[0].os, std::string(state::os_label()));
    // At this point only device a has asked for the list, so b shows as offline; after b's own
    // call below, a shows as online.
    EXPECT_FALSE(peers.peers[0].online);

    auto b_view = api.peers_blocking(token_b);
    ASSERT_TRUE(b_view && std::holds_alternative<api::Peers>(*b_view));
    auto b_peers = std::get<api::Peers>(*b_view).peers;
    ASSERT_EQ(b_peers.size(), 1u);
    EXPECT_EQ(b_peers[0].pubkey, key_of('a'));
    EXPECT_TRUE(b_peers[0].online);
    // The id that b sees for a matches a's own me.id, and the console remove link uses that same
    // id.
    EXPECT_EQ(b_peers[0].id, peers.me.id);

    auto console = coord.get("/console");
    EXPECT_EQ(console.status, 200u);
    EXPECT_NE(console.body.find("desk &lt;top&gt;"), std::string::npos);
    // The console lists the escaped name and a remove link keyed by the numeric device id.
    EXPECT_NE(console.body.find("/console/remove/" + std::to_string(peers.me.id)), std::string::npos);

    // Removed in the console: its token no longer works; signing out then still counts as done.
    EXPECT_EQ(coord.post("/console/remove/" + std::to_string(peers.me.id)).status, 303u);
    // A second remove of the same id answers 404, so the device really is gone.
    EXPECT_EQ(coord.post("/console/remove/" + std::to_string(peers.me.id)).status, 404u);
    auto removed = api.peers_blocking(token_a);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(std::holds_alternative<api::NotAuthorized>(*removed));
    EXPECT_TRUE(api.logout_blocking(token_a));
    b_view = api.peers_blocking(token_b);
    ASSERT_TRUE(b_view && std::holds_alternative<api::Peers>(*b_view));
    // With a removed, b's list is now empty.
    EXPECT_TRUE(std::get<api::Peers>(*b_view).peers.empty());

    // Signing out removes the device.
    EXPECT_EQ(test::request(coord.port, http::verb::post, "/api/v1/logout", "", {{"authorization", "Bearer " + token_b}}).status,
              204u);
    // The raw logout with b's Bearer token answers 204, and after it b's token is NotAuthorized.
    auto gone = api.peers_blocking(token_b);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(std::holds_alternative<api::NotAuthorized>(*gone));
    // A Bearer header with an empty token is refused with 401.
    EXPECT_EQ(test::request(coord.port, http::verb::get, "/api/v1/peers", "", {{"authorization", "Bearer "}}).status, 401u);
}

// Each way of expiring a link gets its own server.
TEST_F(CoordTest, LinksExpire)
{
    // By the hook.
    {
        Coord coord;
        api::Api api(coord.origin);
        auto started = api.login_start_blocking(key_of('c'), "pc");
        ASSERT_TRUE(started);
        // The expire hook answers 303; after it, a poll reads Expired, and both approving and
        // viewing the page answer 410.
        EXPECT_EQ(coord.post("/signin/" + id_of_link(started->url) + "/expire").status, 303u);
        auto polled = api.login_poll_blocking(started->poll);
        ASSERT_TRUE(polled);
        EXPECT_TRUE(std::holds_alternative<api::Expired>(*polled));
        EXPECT_EQ(coord.post("/signin/" + id_of_link(started->url) + "/approve").status, 410u);
        EXPECT_EQ(coord.get("/signin/" + id_of_link(started->url)).status, 410u);
    }
    // By time.
    {
        // Here the first poll right after start is still Pending, and the 1200 ms sleep has to
        // outlast the --expire-after 1 limit for the next poll to read Expired.
        Coord coord({"--expire-after", "1"});
        api::Api api(coord.origin);
        auto started = api.login_start_blocking(key_of('d'), "pc");
        ASSERT_TRUE(started);
        auto polled = api.login_poll_blocking(started->poll);
        ASSERT_TRUE(polled && std::holds_alternative<api::Pending>(*polled));
        std::this_thread::sleep_for(1200ms);
        polled = api.login_poll_blocking(started->poll);
        ASSERT_TRUE(polled);
        EXPECT_TRUE(std::holds_alternative<api::Expired>(*polled));
        EXPECT_EQ(coord.post("/signin/" + id_of_link(started->url) + "/approve").status, 410u);
    }
}

TEST_F(CoordTest, RejectsBadRequests)
{
    Coord coord;
    // Each case posts its body to the target and expects the status: missing, malformed or
    // non-JSON login input and a numeric poll handle get 400, while an unknown sign-in id or a
    // non-numeric remove id gets 404.
    struct Bad {
        std::string target, body;
        unsigned status;
    } cases[] = {
        {"/api/v1/login/start", R"({"name":"pc","os":"linux"})", 400},
        {"/api/v1/login/start", R"({"name":"pc","os":"linux","pubkey":"xyz"})", 400},
        {"/api/v1/login/start", "not json", 400},
        {"/api/v1/login/poll", R"({"poll":1})", 400},
        {"/signin/nope/approve", "", 404},
        {"/console/remove/abc", "", 404},
    };
    for (const auto& c : cases) {
        // Labels a failure with the case's target and body.
        SCOPED_TRACE(c.target + " " + c.body);
        EXPECT_EQ(coord.post(c.target, c.body).status, c.status);
    }
    // A poll handle the server never gave out cannot succeed.
    auto polled = api::Api(coord.origin).login_poll_blocking("unknown");
    ASSERT_TRUE(polled);
    // The unknown handle comes back as a successful call carrying Expired, not as an error result.
    EXPECT_TRUE(std::holds_alternative<api::Expired>(*polled));
}

TEST_F(CoordTest, HangModeLeavesCallsUnanswered)
{
    Coord coord;
    // This client waits only 300 ms, so a call the server never answers fails quickly.
    api::Api quick(coord.origin, api::Options{300ms});
    // The hang mode is switched at run time through /admin/hang; while it is on, login start fails
    // with a "timed out" message.
    EXPECT_EQ(coord.post("/admin/hang", R"({"on":true})").status, 204u);
    auto r = quick.login_start_blocking(key_of('e'), "pc");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
    EXPECT_EQ(coord.post("/admin/hang", R"({"on":false})").status, 204u);
    // Once the hang mode is off again, the same client succeeds.
    EXPECT_TRUE(quick.login_start_blocking(key_of('e'), "pc"));

    // With --hang the server starts already hung, so even a peers call with the bogus token "t"
    // times out instead of getting 401.
    Coord hung({"--hang"});
    auto h = api::Api(hung.origin, api::Options{300ms}).peers_blocking("t");
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().message().find("timed out"), std::string::npos) << h.error().message();
}

TEST_F(CoordTest, ListensOnLoopbackOnly)
{
    // For each refused host, the process prints no origin line within 5 s and exits with status 2.
    for (const char* host : {"0.0.0.0", "::", "10.0.0.1"}) {
        SCOPED_TRACE(host);
        test::Child child({KARVO_COORD_BIN, "--host", host});
        EXPECT_EQ(child.line(5s), std::nullopt);
        EXPECT_EQ(child.wait(5s), 2);
    }
    Coord v6({"--host", "::1"});
    // ::1 is accepted, and its origin is printed with the address in brackets.
    EXPECT_TRUE(v6.origin.starts_with("http://[::1]:")) << v6.origin;
}

}  // namespace
