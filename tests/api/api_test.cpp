/*
 * Tests the client API against a local stub HTTP server, using both the blocking calls and the
 * awaitable ones. They check the method, target, headers and JSON body of each request. They check
 * how each reply status and body is read strictly into a value or an error, and that the time
 * limit is kept. They check that plain http is sent only to loopback origins, and that coroutine
 * calls neither hold the loop thread nor crash when cancelled or when their context is destroyed.
 */
#include "api/api.hpp"
#include "api/net.hpp"
#include "state/state.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace karvo;
using namespace std::chrono_literals;
using test::reply;
namespace asio = boost::asio;

namespace {

// A pubkey of 64 'a' characters, sent in every login start request these tests make.
const std::string key(64, 'a');

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test runs only when test::in_private_network() holds; otherwise it is reported as
        // skipped, not failed.
        if (!test::in_private_network()) GTEST_SKIP() << "needs a network namespace of its own";
    }
};

template <class T>
std::string error_of(const Result<T>& r)
{
    if (r) return "(no error)";
    return r.error().to_string();
}

TEST_F(ApiTest, RequestsCarryMethodPathHeadersAndBody)
{
    // The stub answers each known target with a minimal valid body, so all four calls succeed and
    // only the recorded requests are under test. Any other target, such as logout, gets 204.
    test::Stub stub([](const test::Seen& s) -> std::optional<test::Response> {
        if (s.target == "/api/v1/login/start") return reply(200, R"({"url":"u","poll":"p"})");
        if (s.target == "/api/v1/login/poll") return reply(200, R"({"status":"pending"})");
        if (s.target == "/api/v1/peers")
            return reply(200, R"({"me":{"id":1,"name":"n","user":"u"},"peers":[],"console_url":"c"})");
        return reply(204);
    });
    // Trailing slashes of the origin never double the one before the path.
    api::Api api(stub.origin() + "//");
    EXPECT_EQ(api.base(), stub.origin());
    ASSERT_TRUE(api.login_start_blocking(key, "my \"pc\"")) << "start";
    ASSERT_TRUE(api.login_poll_blocking("handle")) << "poll";
    ASSERT_TRUE(api.peers_blocking("secret-token")) << "peers";
    ASSERT_TRUE(api.logout_blocking("secret-token")) << "logout";

    auto seen = stub.seen();
    // Each call makes exactly one request and they are recorded in call order, so seen[i] lines up
    // with expect[i].
    ASSERT_EQ(seen.size(), 4u);
    struct Expect {
        std::string method, target;
        bool bearer;
    } expect[] = {
        {"POST", "/api/v1/login/start", false},
        {"POST", "/api/v1/login/poll", false},
        {"GET", "/api/v1/peers", true},
        {"POST", "/api/v1/logout", true},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expect[i].target);
        EXPECT_EQ(seen[i].method, expect[i].method);
        EXPECT_EQ(seen[i].target, expect[i].target);
        EXPECT_EQ(seen[i].headers["user-agent"], "karvo/0.1.0");
        // Only the peers and logout calls carry the token; the two login calls must send no
        // authorization header at all.
        if (expect[i].bearer) EXPECT_EQ(seen[i].headers["authorization"], "Bearer secret-token");
        else EXPECT_FALSE(seen[i].headers.contains("authorization"));
    }
    // Compact JSON, keys in this order; the os is this platform's own label.
    EXPECT_EQ(seen[0].body, R"({"name":"my \"pc\"","os":")" + std::string(state::os_label()) + R"(","pubkey":")" + key + R"("})");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(seen[1].body, R"({"poll":"handle"})");
    EXPECT_EQ(seen[3].body, "");
}

// One answer of the server and what the client makes of it.
struct Case {
    const char* what;
    unsigned status;
    std::string body;
    std::string outcome;  // a rendering of the value, or "error: " and a part of the message
};

std::string render(const api::LoginPolled& p)
{
    // Done is the only alternative left, and it is rendered with its token, e.g. "done tok".
    if (std::holds_alternative<api::Pending>(p)) return "pending";
    if (std::holds_alternative<api::Expired>(p)) return "expired";
    return "done " + std::get<api::Done>(p).token;
}

std::string render(const api::LoginStarted& s) { return s.url + " " + s.poll; }

std::string render(const api::PeersReply& r)
{
    if (std::holds_alternative<api::NotAuthorized>(r)) return "not authorized";
    const auto& p = std::get<api::Peers>(r);
    std::string out = p.me.user + " " + std::to_string(p.me.id) + " " + p.console_url + " [";
    for (const auto& peer : p.peers)
        out += peer.name + "/" + peer.os + "/" + (peer.online ? "on" : "off") + "/" + std::to_string(peer.last_seen) + " ";
    return out + "]";
}

template <class T, class Call>
void check_cases(const std::vector<Case>& cases, Call call)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh stub, so every call sees only that case's status and body.
        test::Stub stub([&](const test::Seen&) -> std::optional<test::Response> {
            auto res = reply(c.status, c.body);
            return res;
        });
        api::Api api(stub.origin());
        Result<T> r = call(api);
        std::string got;
        if (r) {
            // A void result renders as "ok" on success; any other type goes through the matching
            // render overload.
            if constexpr (std::is_void_v<T>) got = "ok";
            else got = render(*r);
        } else {
            got = "error: " + r.error().to_string();
        }
        // Error outcomes are matched by substring. The 7 characters of "error: " are cut off and
        // the rest must appear in the message, so a case names only a telling part of it.
        if (c.outcome.starts_with("error: ")) {
            ASSERT_TRUE(got.starts_with("error: ")) << got;
            EXPECT_NE(got.find(c.outcome.substr(7)), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.outcome);
        }
    }
}

TEST_F(ApiTest, PeersAnswersAreReadStrictly)
{
    const std::string me = R"("me":{"id":7,"name":"pc","user":"ann@example.com"})";
    const std::string peer = R"({"id":2,"name":"laptop","os":"linux","pubkey":"ab","online":true,"last_seen":-5})";
    // Extra keys are ignored, but a missing, null, wrongly typed or repeated field is an error.
    // Any 2xx status counts as success, and 401 gives NotAuthorized even when the body is not
    // JSON.
    std::vector<Case> cases = {
        {"empty list", 200, "{" + me + R"(,"peers":[],"console_url":"https://c"})", "ann@example.com 7 https://c []"},
        {"one peer, extra keys ignored", 200,
         "{" + me + R"(,"peers":[{"id":2,"name":"laptop","os":"linux","pubkey":"ab","online":true,"last_seen":-5,"x":1}],"console_url":"c","new":{}})",
         "ann@example.com 7 c [laptop/linux/on/-5 ]"},
        {"any 2xx", 203, "{" + me + R"(,"peers":[],"console_url":"c"})", "ann@example.com 7 c []"},
        {"401", 401, "not json", "not authorized"},
        {"console_url missing", 200, "{" + me + R"(,"peers":[]})", "error: missing field `console_url`"},
        {"last_seen missing", 200,
         "{" + me + R"(,"peers":[{"id":2,"name":"laptop","os":"linux","pubkey":"ab","online":true}],"console_url":"c"})",
         "error: missing field `last_seen`"},
        {"null name", 200,
         "{" + me + R"(,"peers":[{"id":2,"name":null,"os":"linux","pubkey":"ab","online":true,"last_seen":1}],"console_url":"c"})",
         "error: invalid type for field `name`"},
        {"fractional id", 200, "{" + me + R"(,"peers":[{"id":2.5,"name":"l","os":"linux","pubkey":"ab","online":true,"last_seen":1}],"console_url":"c"})",
         "error: invalid type for field `id`"},
        {"online as text", 200, "{" + me + R"(,"peers":[{"id":2,"name":"l","os":"linux","pubkey":"ab","online":"yes","last_seen":1}],"console_url":"c"})",
         "error: invalid type for field `online`"},
        {"me.user missing", 200, R"({"me":{"id":7,"name":"pc"},"peers":[],"console_url":"c"})", "error: missing field `user`"},
        {"peers not a list", 200, "{" + me + R"(,"peers":{},"console_url":"c"})", "error: invalid type for field `peers`"},
        {"duplicate key", 200, "{" + me + R"(,"peers":[],"console_url":"c","console_url":"d"})", "error: duplicate field"},
        {"not json names the url", 200, "<html>", "error: /api/v1/peers"},
        {"server error names status and url", 503, "", "error: GET http://127.0.0.1:"},
        {"server error status", 503, "", "error: 503 Service Unavailable"},
    };
    check_cases<api::PeersReply>(cases, [](const api::Api& a) { return a.peers_blocking("t"); });
}

TEST_F(ApiTest, LoginAnswersAreReadStrictly)
{
    // The status picks the variant, and "done" also needs a token. A status other than pending,
    // expired or done is an unknown variant.
    std::vector<Case> polls = {
        {"pending", 200, R"({"status":"pending"})", "pending"},
        {"expired", 200, R"({"status":"expired"})", "expired"},
        {"done", 200, R"({"status":"done","token":"tok"})", "done tok"},
        {"done with a further key", 200, R"({"status":"done","token":"tok","since":3})", "done tok"},
        {"done without token", 200, R"({"status":"done"})", "error: missing field `token`"},
        {"unknown status", 200, R"({"status":"approved"})", "error: unknown variant `approved`"},
        {"null status", 200, R"({"status":null})", "error: invalid type for field `status`"},
        {"no status", 200, R"({"token":"tok"})", "error: missing field `status`"},
        {"not an object", 200, R"(["pending"])", "error: /api/v1/login/poll"},
        {"non-2xx", 404, R"({"status":"pending"})", "error: 404 Not Found"},
    };
    check_cases<api::LoginPolled>(polls, [](const api::Api& a) { return a.login_poll_blocking("p"); });

    std::vector<Case> starts = {
        {"ok", 201, R"({"url":"https://x/s/1","poll":"1","extra":true})", "https://x/s/1 1"},
        {"poll missing", 200, R"({"url":"https://x/s/1"})", "error: missing field `poll`"},
        {"401 is an error here", 401, "", "error: 401 Unauthorized"},
    };
    check_cases<api::LoginStarted>(starts, [](const api::Api& a) { return a.login_start_blocking(key, "pc"); });
}

TEST_F(ApiTest, LogoutCountsRevokedTokensAsDone)
{
    // A 401 means the token is already void, so logout counts it as done. Any 2xx body is ignored,
    // and every other status becomes a "logout failed" error.
    std::vector<Case> cases = {
        {"204", 204, "", "ok"},
        {"200 with any body", 200, "whatever", "ok"},
        {"401: token already void", 401, "", "ok"},
        {"500", 500, "", "error: logout failed: 500 Internal Server Error"},
        {"403", 403, "", "error: logout failed: 403 Forbidden"},
    };
    check_cases<void>(cases, [](const api::Api& a) { return a.logout_blocking("t"); });
}

TEST_F(ApiTest, ServerThatNeverAnswersFailsAtTheTimeLimit)
{
    // Returning nullopt makes the stub never answer, so only the client's 400 ms limit can end the
    // call.
    test::Stub stub([](const test::Seen&) -> std::optional<test::Response> { return std::nullopt; });
    api::Api api(stub.origin(), api::Options{400ms});
    auto start = std::chrono::steady_clock::now();
    auto r = api.peers_blocking("t");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("/api/v1/peers"), std::string::npos) << r.error().message();
    // The 350 ms lower bound, just under the limit, shows the call waited for the timeout instead
    // of failing early. The 5 s upper bound shows the limit was actually applied.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 5s);
}

TEST_F(ApiTest, PlainHttpOnlyToLoopback)
{
    std::atomic<int> hits{0};
    test::Stub stub([&](const test::Seen&) -> std::optional<test::Response> {
        ++hits;
        return reply(204);
    });
    auto port = std::to_string(stub.port());
    // Refused origins fail with their own message (not a connection error) and send nothing.
    struct Origin {
        std::string origin;
        std::string refusal;  // empty: allowed
    } origins[] = {
        {"http://127.0.0.1:" + port, ""},
        {"http://localhost:" + port, ""},
        {"HTTP://LocalHost:" + port, ""},
        {"http://127.9.8.7:" + port, ""},
        {"http://[::1]:" + port, ""},
        {"http://10.0.0.1:" + port, "refusing plain http to 10.0.0.1"},
        {"http://128.0.0.1:" + port, "refusing plain http"},
        {"http://localhost.example.com:" + port, "refusing plain http"},
        {"http://127.0.0.1.example.com:" + port, "refusing plain http"},
        {"http://[::ffff:10.0.0.1]:" + port, "refusing plain http"},
        {"http://[::2]:" + port, "refusing plain http"},
        {"ftp://127.0.0.1:" + port, "unsupported scheme \"ftp\""},
        {"file:///etc", "unsupported scheme \"file\""},
        {"", "invalid server address"},
        {"not a url", "invalid server address"},
    };
    for (const auto& o : origins) {
        SCOPED_TRACE(o.origin);
        // Comparing the hit count before and after each call shows whether any request reached the
        // stub.
        int before = hits;
        auto r = api::Api(o.origin).logout_blocking("secret-token");
        if (!o.refusal.empty()) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message().find(o.refusal), std::string::npos) << r.error().message();
            // A refusal must not echo the bearer token anywhere in its error text.
            EXPECT_EQ(r.error().to_string().find("secret-token"), std::string::npos);
            EXPECT_EQ(hits, before);
        } else {
            // Either it reached the stub or the connection itself failed (nobody on [::1]).
            if (r) EXPECT_EQ(hits, before + 1);
            else EXPECT_EQ(r.error().message().find("refusing"), std::string::npos) << r.error().message();
        }
    }
    // Besides avoiding the refusal, several of the allowed IPv4 loopback origins must actually
    // reach the stub.
    EXPECT_GE(hits, 3);
}

// --- the awaitable forms ---

TEST_F(ApiTest, AwaitedCallsLeaveTheLoopFree)
{
    test::Stub stub([](const test::Seen&) -> std::optional<test::Response> {
        // The stub holds its answer for 400 ms, which is room for about 20 ticks of the 20 ms
        // timer if the loop stays free.
        std::this_thread::sleep_for(400ms);
        return reply(200, R"({"status":"done","token":"tok"})");
    });
    // A concurrency hint of 1 and a single run_for give one loop thread, so ticks can only advance
    // if the awaited call does not block that thread.
    asio::io_context io(1);
    int ticks = 0;
    bool finished = false;
    auto ticker = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        while (!finished) {
            t.expires_after(20ms);
            co_await t.async_wait(asio::use_awaitable);
            ++ticks;
        }
    };
    api::Api api(stub.origin());
    auto call = [&]() -> asio::awaitable<Result<api::LoginPolled>> {
        auto r = co_await api.login_poll("p");
        // Setting finished lets the ticker leave its loop at its next wakeup, so run_for can
        // return once both coroutines have ended.
        finished = true;
        co_return r;
    };
    asio::co_spawn(io, ticker(), [](std::exception_ptr) {});
    auto result = asio::co_spawn(io, call(), asio::use_future);
    io.run_for(10s);
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    auto r = result.get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(render(*r), "done tok");
    EXPECT_GE(ticks, 10);  // the single loop thread ran the timer while the call waited
}

TEST_F(ApiTest, CancelledOrAbandonedCallsDoNotCrash)
{
    std::atomic<int> answered{0};
    test::Stub stub([&](const test::Seen&) -> std::optional<test::Response> {
        // Each answer takes 300 ms, so both the cancellation and the context's end, each at 50 ms,
        // happen while a transfer is still running.
        std::this_thread::sleep_for(300ms);
        ++answered;
        return reply(204);
    });
    api::Api api(stub.origin());

    // Cancelled while the transfer runs: the transfer is aborted, its thread joined, and the coroutine
    // ends with operation_aborted.
    {
        asio::io_context io(1);
        asio::cancellation_signal cancel;
        std::exception_ptr ended;
        bool done = false;
        auto task = [&]() -> asio::awaitable<void> { co_await api.logout("t"); };
        asio::co_spawn(io, task(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                           ended = e;
                           done = true;
                       }));
        asio::steady_timer t(io, 50ms);
        // The terminal cancellation is emitted 50 ms in, while the stub is still sleeping on the
        // request.
        t.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
        io.run_for(5s);
        ASSERT_TRUE(done);
        ASSERT_TRUE(ended);
        EXPECT_THROW(std::rethrow_exception(ended), boost::system::system_error);
    }
    // The execution context goes away while the transfer runs: its end joins the transfer's thread.
    {
        auto io = std::make_unique<asio::io_context>(1);
        auto task = [&]() -> asio::awaitable<void> { co_await api.logout("t"); };
        asio::co_spawn(*io, task(), [](std::exception_ptr) {});
        // 50 ms is only enough to start the transfer, so it is still running when the context is
        // reset below.
        io->run_for(50ms);
        io.reset();
    }
    // The server saw both requests; nothing touched what is gone.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (answered < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // Both requests must have reached the server even though neither caller waited for the reply.
    // The loop above allows up to 5 s for the two 300 ms answers.
    EXPECT_EQ(answered, 2);
    std::this_thread::sleep_for(100ms);
}

}  // namespace
