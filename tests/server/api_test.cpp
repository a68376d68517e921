// The device API of a real karvo-server process, through karvo's own client, with approvals made
// through the admin command line.
#include "fixture.hpp"

#include "api/api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// Runs curl with the body thrown away and only the HTTP status code printed (`-w %{http_code}`),
// so the result is a string such as "400"; callers pass only the method, headers, body and URL,
// which go after the fixed arguments.
std::string curl_status(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"});
    return run(args).out;
}

// Each test gets its own temporary directory and server process. Members are built in declaration
// order, and that order is needed: the server lives under `tmp` and the client needs the server's
// URL.
struct ApiTest : ::testing::Test {
    TempDir tmp;
    ServerProc server{tmp.path() / "server"};
    api::Api client{server.url()};

    // Adds the user that every approval below names; a non-zero exit from the admin command fails
    // the test before it runs.
    void SetUp() override { ASSERT_EQ(server.admin({"users", "add", "ana@example.com"}).status, 0); }

    // A sign-in approved for ana; its token.
    std::string signed_in(const std::string& key, const std::string& name)
    {
        // Starts a sign-in, approves it through the admin command line using the link URL, then
        // polls once. It uses EXPECT rather than ASSERT because the helper returns a value. On any
        // failure it returns an empty token, so later calls in the test fail instead of crashing.
        auto started = client.login_start_blocking(key, name);
        EXPECT_TRUE(started) << (started ? "" : started.error().to_string());
        auto ok = server.admin({"pending", "approve", started->url, "--user", "ana@example.com"});
        EXPECT_EQ(ok.status, 0) << ok.err;
        auto polled = client.login_poll_blocking(started->poll);
        EXPECT_TRUE(polled && std::holds_alternative<api::Done>(*polled));
        return polled && std::holds_alternative<api::Done>(*polled) ? std::get<api::Done>(*polled).token : std::string();
    }
};

// 64 hex characters each, the public-key form the server accepts; the three letters give three
// distinct devices.
const std::string key_a(64, 'a'), key_b(64, 'b'), key_c(64, 'c');

TEST_F(ApiTest, SignInThroughTheAdminCommandLineAndTheTokenIsHandedOutOnce)
{
    auto started = client.login_start_blocking(key_a, "laptop");
    ASSERT_TRUE(started) << started.error().to_string();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(started->url, m, std::regex(server.url() + "/signin/([0-9a-f]{64})")));
    EXPECT_NE(m[1].str(), started->poll) << "the poll secret is not the link";
    ASSERT_TRUE(std::regex_match(started->poll, std::regex("[0-9a-f]{64}")));

    // The link alone cannot collect the token.
    EXPECT_EQ(*client.login_poll_blocking(m[1].str()), api::LoginPolled{api::Expired{}});
    // Before approval the real poll secret reports Pending, while the link secret gets Expired,
    // the same answer an unknown secret gets further down.
    EXPECT_EQ(*client.login_poll_blocking(started->poll), api::LoginPolled{api::Pending{}});

    auto list = server.admin({"pending", "list"});
    EXPECT_NE(list.out.find("laptop"), std::string::npos) << list.out;
    // The pending entry shows the requesting address, which is loopback because the client talks
    // to the server on this machine.
    EXPECT_NE(list.out.find("127.0.0.1"), std::string::npos) << list.out;
    auto ok = server.admin({"pending", "approve", started->url, "--user", "ana@example.com"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "Approved laptop for ana@example.com.\n");
    // Once approved, the link is no longer pending, so approving it again fails.
    EXPECT_NE(server.admin({"pending", "approve", started->url, "--user", "ana@example.com"}).status, 0);

    auto first = client.login_poll_blocking(started->poll);
    ASSERT_TRUE(first && std::holds_alternative<api::Done>(*first));
    auto token = std::get<api::Done>(*first).token;
    // A lost answer may be polled again for a short while: the same token.
    EXPECT_EQ(*client.login_poll_blocking(started->poll), *first);

    // `me` describes the device the token belongs to; ana has no other device yet, so the peer
    // list is empty.
    auto peers = client.peers_blocking(token);
    ASSERT_TRUE(peers) << peers.error().to_string();
    auto& p = std::get<api::Peers>(*peers);
    EXPECT_EQ(p.me.user, "ana@example.com");
    EXPECT_EQ(p.me.name, "laptop");
    EXPECT_TRUE(p.peers.empty());
    EXPECT_EQ(p.console_url, server.url() + "/console");

    // Nothing secret reaches the log.
    auto log = server.log();
    for (const auto& secret : {token, started->poll, m[1].str()}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(ApiTest, PeersOnlineRemovalAndLogout)
{
    // Gives ana two devices; bo is a separate user, so his device is approved but must never
    // appear in ana's peer list.
    auto a = signed_in(key_a, "alpha"), b = signed_in(key_b, "beta");
    ASSERT_TRUE(server.admin({"users", "add", "bo"}).status == 0);
    // bo's device is not ana's peer.
    auto started = client.login_start_blocking(key_c, "bo-box");
    ASSERT_EQ(server.admin({"pending", "approve", started->url, "--user", "bo"}).status, 0);

    // beta calls first so the server has just seen it, which makes it count as online in alpha's
    // list below.
    ASSERT_TRUE(client.peers_blocking(b));
    auto pa = std::get<api::Peers>(*client.peers_blocking(a));
    ASSERT_EQ(pa.peers.size(), 1u);
    EXPECT_EQ(pa.peers[0].name, "beta");
    EXPECT_EQ(pa.peers[0].pubkey, key_b);
    EXPECT_EQ(pa.peers[0].os, "linux");
    EXPECT_TRUE(pa.peers[0].online) << "beta called a moment ago";

    auto list = server.admin({"devices", "list", "--user", "ana@example.com"});
    std::smatch m;
    // Takes the numeric id at the start of the row naming beta; requiring a newline before it
    // skips the first line of the output.
    ASSERT_TRUE(std::regex_search(list.out, m, std::regex(R"(\n(\d+) +beta )"))) << list.out;
    ASSERT_EQ(server.admin({"devices", "remove", m[1].str()}).status, 0);
    // The removed device's token is refused at once, and it disappears from alpha's peers.
    EXPECT_EQ(*client.peers_blocking(b), api::PeersReply{api::NotAuthorized{}});
    EXPECT_TRUE(std::get<api::Peers>(*client.peers_blocking(a)).peers.empty());

    ASSERT_TRUE(client.logout_blocking(a));
    EXPECT_EQ(*client.peers_blocking(a), api::PeersReply{api::NotAuthorized{}});
    EXPECT_TRUE(client.logout_blocking(a)) << "401 counts as signed out";
}

TEST_F(ApiTest, BadInputGetsAClearAnswerAndTheServerKeepsRunning)
{
    struct Case {
        std::vector<std::string> args;
        std::string status;
    };
    auto u = server.url();
    // Each case pairs curl arguments with the expected status. The 413 case declares a content
    // length of 100000 but sends one byte, so the server must refuse it based on the declared
    // length alone.
    const Case cases[] = {
        {{"-X", "POST", "-d", "not json", u + "/api/v1/login/start"}, "400"},
        {{"-X", "POST", "-d", "[1]", u + "/api/v1/login/start"}, "400"},
        {{"-X", "POST", "-d", R"({"name":"x","os":"linux","pubkey":"zz"})", u + "/api/v1/login/start"}, "400"},
        {{"-X", "POST", "-d", R"({"name":"","os":"linux","pubkey":")" + key_a + "\"}", u + "/api/v1/login/start"}, "400"},
        {{"-X", "POST", "-d", R"({"name":"a","name":"b","os":"l","pubkey":")" + key_a + "\"}", u + "/api/v1/login/start"}, "400"},
        {{"-X", "POST", "-d", R"({"poll":5})", u + "/api/v1/login/poll"}, "400"},
        {{"-X", "POST", "-d", "x", "-H", "content-length: 100000", u + "/api/v1/login/poll"}, "413"},
        {{"-H", "authorization: Bearer nope", u + "/api/v1/peers"}, "401"},
        {{"-H", "authorization: Basic " + std::string(64, 'a'), u + "/api/v1/peers"}, "401"},
        {{u + "/api/v1/peers"}, "401"},
        {{"-X", "DELETE", u + "/api/v1/peers"}, "405"},
        {{u + "/api/v2/peers"}, "404"},
        {{u + "/healthz"}, "200"},
    };
    // The failure message names the URL (the last argument) and the first argument, so the failing
    // case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(curl_status(c.args), c.status) << c.args[c.args.size() - 1] << " " << c.args[0];
    auto big = std::string(70 * 1024, 'x');
    // A 70 KiB body that is really sent, unlike the declared-only length above.
    EXPECT_EQ(curl_status({"-X", "POST", "--data-binary", big, u + "/api/v1/login/poll"}), "413");
    auto unknown = client.login_poll_blocking(std::string(64, 'f'));
    EXPECT_EQ(*unknown, api::LoginPolled{api::Expired{}});
    auto headers = run({"/usr/bin/curl", "-s", "-D", "-", "-o", "/dev/null", u + "/healthz"}).out;
    // Header names are case-insensitive, so everything is lower-cased before searching.
    std::transform(headers.begin(), headers.end(), headers.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* h : {"content-security-policy: ", "referrer-policy: no-referrer", "cache-control: no-store"})
        EXPECT_NE(headers.find(h), std::string::npos) << h << "\n" << headers;
}

TEST_F(ApiTest, SignInStartsAreLimitedPerAddress)
{
    std::vector<std::string> codes;
    // Twelve starts from the same address: the first must be accepted and the last refused; the
    // exact limit in between is not pinned.
    for (int i = 0; i < 12; ++i)
        codes.push_back(curl_status({"-X", "POST", "-H", "content-type: application/json", "-d",
                                     R"({"name":"n","os":"linux","pubkey":")" + key_a + "\"}", server.url() + "/api/v1/login/start"}));
    EXPECT_EQ(codes.front(), "200");
    EXPECT_EQ(codes.back(), "429");
    // A further start, still over the limit, shows the plain-text explanation in the response
    // body.
    auto text = run({"/usr/bin/curl", "-s", "-X", "POST", "-d", R"({"name":"n","os":"linux","pubkey":")" + key_a + "\"}",
                     server.url() + "/api/v1/login/start"}).out;
    EXPECT_EQ(text, "too many sign-ins started from your address; wait a minute and try again\n");
}

TEST(ServerStart, RefusesPlainHttpOffLoopbackAndPrintsASetupLink)
{
    TempDir tmp;
    // Listening on every interface without TLS must end with exit status 1 and this message.
    auto r = run({KARVO_SERVER_BIN, "--db", (tmp / "x.db").string(), "serve", "--listen", "0.0.0.0", "--port", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refusing to serve plain HTTP on 0.0.0.0"), std::string::npos) << r.err;
    ServerProc s(tmp.path() / "s");
    // `rfind(prefix, 0) == 0` is a starts-with test: a fresh server prints a link under `/setup/`.
    EXPECT_EQ(s.setup_link().rfind(s.url() + "/setup/", 0), 0u) << s.log();
    // The backup command writes a copy of the database to the given path.
    auto backup = s.admin({"backup", (tmp / "copy.db").string()});
    EXPECT_EQ(backup.status, 0) << backup.err;
    EXPECT_TRUE(fs::exists(tmp / "copy.db"));
}

}  // namespace
