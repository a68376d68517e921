/*
 * Runs the real control server on a two-thread io_context over the in-memory clipboard, with the
 * test standing in for the sync loop: commands arrive on cmd_rx and the test answers, or drops,
 * their replies. Requests go over fresh loopback sockets, through `raw` for whole HTTP messages or
 * `exchange` for raw bytes, so tests can see status codes, bodies, the order of checks, size and
 * time limits, the connection cap and shutdown. The port and token come from the control file that
 * state::Control::load finds in tmp once start has finished, so SetUp must complete before any
 * request. TearDown stops the server, then the context, then joins the threads.
 */
#include "base/runtime.hpp"
#include "control/client.hpp"
#include "control/server.hpp"
#include "state/state.hpp"
#include "support/raw_socket.hpp"
#include "support/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace karvo;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// A served control API over the in-memory clipboard, with a stand-in for the sync loop that
// records commands and answers the ones that wait.
class Served : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The command sender goes to the server; the receiver stays here, where next_cmd reads
        // what the loop would see.
        auto [tx, rx] = channel<daemon::Cmd>(daemon::cmd_capacity);
        cmd_rx = std::move(rx);
        // The status writer stays with the test, so a test can change what the server reads, as
        // the history test does with agent_read.
        auto [stx, srx] = watch(daemon::Status{});
        status.emplace(std::move(stx));
        auto clipboard = clip::virtual_();
        board.emplace(std::move(clipboard.clipboard));
        changes = std::move(clipboard.changes);
        board_worker = std::move(clipboard.worker);
        // The start coroutine is queued before any thread runs the context; served.get() blocks
        // until a runtime thread has run it.
        auto served =
            asio::co_spawn(ctx, control::start(tmp.path(), *board, std::move(tx), std::move(srx), history, options()),
                           asio::use_future);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
        auto r = served.get();
        ASSERT_TRUE(r) << r.error().to_string();
        server.emplace(std::move(*r));
        // The control file names the port and the token that `raw` and `exchange` use.
        ctl = *state::Control::load(tmp.path());
    }
    // TightServer overrides this; SetUp calls it through the virtual, so the subclass's limits
    // reach start.
    virtual control::Options options() const { return {}; }

    // Stops the server and says whether every connection ended in time.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        // stop runs as a coroutine on the server's context, and the future blocks this thread
        // until it returns.
        return asio::co_spawn(ctx, server->stop(limit), asio::use_future).get();
    }

    void TearDown() override
    {
        // A test that already stopped and reset the server skips this.
        if (server) {
            EXPECT_TRUE(stop());
        }
        // Dropping the guard and stopping the context make both runtime threads leave run(), so
        // the joins below return.
        work.reset();
        ctx.stop();
        for (auto& t : threads) t.join();
    }

    // The next command the loop would see.
    std::optional<daemon::Cmd> next_cmd()
    {
        // Polls every 2 ms for up to five seconds; nullopt means no command arrived in that time.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (auto c = cmd_rx.try_receive()) return c;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    }

    // Sends one HTTP/1.1 request on a new loopback connection and reads one response; auth
    // defaults to the valid bearer token, and passing "" as content_type sends a body with no
    // Content-Type.
    http::response<http::string_body> raw(http::verb method, std::string target, std::string body = {},
                                          std::optional<std::string> auth = std::nullopt,
                                          std::string content_type = "application/json")
    {
        asio::io_context io;
        auto s = test::connect_loopback(io, ctl.port);
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, auth.value_or("Bearer " + ctl.token));
        if (!body.empty() && !content_type.empty()) req.set(http::field::content_type, content_type);
        req.body() = std::move(body);
        // prepare_payload sets Content-Length from the body, which the server uses to decide how
        // much to read.
        req.prepare_payload();
        http::write(s, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        return res;
    }

    test::TempDir tmp;
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    std::vector<std::thread> threads;
    std::optional<control::Server> server;  // goes before the context it runs on
    Receiver<daemon::Cmd> cmd_rx;
    std::optional<daemon::StatusWriter> status;
    std::shared_ptr<daemon::History> history = std::make_shared<daemon::History>();
    std::optional<clip::Clipboard> board;
    Receiver<std::string> changes;
    std::unique_ptr<clip::Worker> board_worker;
    state::Control ctl;
};

}  // namespace

TEST_F(Served, ControlFileNamesAListeningPortAndA48DigitToken)
{
    // The token is 48 lowercase hexadecimal characters.
    EXPECT_EQ(ctl.token.size(), 48u);
    EXPECT_EQ(ctl.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto res = raw(http::verb::get, "/status");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    // A fresh server's status JSON begins with an empty server and device, a null user and no
    // peers.
    EXPECT_EQ(res.body().rfind(R"({"server":"","device":"","user":null,"peers":[],)", 0), 0u) << res.body();
}

TEST_F(Served, AuthorizationMustMatchExactly)
{
    // (A value that ends in a space cannot be told apart: HTTP strips white space around field values.)
    for (std::string bad : {"bearer " + ctl.token, "Bearer  " + ctl.token, " Bearer " + ctl.token + "x",
                            "Bearer " + ctl.token.substr(1), std::string("")}) {
        // Wrong case, a doubled space, an extra character, a missing character and an empty value
        // each give 401 with an empty body.
        auto res = raw(http::verb::get, "/status", {}, bad);
        EXPECT_EQ(res.result_int(), 401) << "[" << bad << "]";
        EXPECT_TRUE(res.body().empty());
    }
}

TEST(Authorized, OnlyVisibleAsciiOrTabIsAccepted)
{
    // A Ctl built directly, holding a 48-character token and a fresh in-memory clipboard, with the
    // other members left empty.
    control::Ctl ctl{std::string(48, 'a'), clip::virtual_().clipboard, {}, {}, {}};
    http::request<http::string_body> req;
    req.set(http::field::authorization, "Bearer " + std::string(48, 'a'));
    EXPECT_TRUE(control::authorized(ctl, req));
    // The first two hold a byte outside visible ASCII and tab; the third is visible ASCII but
    // differs in its last character; all three must be refused.
    for (std::string bad : {std::string("Bearer \x01") + std::string(47, 'a'),
                            "Bearer " + std::string(47, 'a') + "\xc3", "Bearer " + std::string(47, 'a') + "A"}) {
        req.set(http::field::authorization, bad);
        EXPECT_FALSE(control::authorized(ctl, req));
    }
}

TEST_F(Served, TheTokenDecidesBeforeAnyBodyIsRead)
{
    struct Case {
        http::verb method;
        std::string target, body, content_type;
        int with_token, without;
    };
    // 100000 empty objects, enough to go past the JSON reader's cap on values.
    const std::string many_objects = "[" + [] {
        std::string s;
        for (int i = 0; i < 99999; ++i) s += "{},";
        return s;
    }() + "{}]";
    // with_token is the status for the real token, without the status for "Bearer wrong": route
    // and method errors (405, 404) come first whatever the token, while every body, content-type
    // and query error is reported only after the token passed, and 401 otherwise.
    const Case cases[] = {
        {http::verb::put, "/copy", "x", "", 405, 405},
        {http::verb::get, "/nothing", "", "", 404, 404},
        {http::verb::post, "/copy", "\xff", "", 400, 401},
        {http::verb::post, "/pause", R"({"paused":true})", "text/plain", 415, 401},
        {http::verb::post, "/pause", R"({"paused":)", "application/json", 400, 401},
        {http::verb::post, "/pause", R"({"paused":"yes"})", "application/json", 422, 401},
        {http::verb::post, "/agent/access", R"({"read":true})", "application/json", 422, 401},
        {http::verb::post, "/agent/access", R"({"read":true,"read":true,"write":false})", "application/json", 422, 401},
        {http::verb::post, "/agent/write", R"({"device":"x"})", "application/json", 422, 401},
        {http::verb::post, "/agent/write", R"([])", "application/json", 422, 401},
        {http::verb::post, "/agent/write", many_objects, "application/json", 400, 401},
        {http::verb::post, "/pause", std::string(control::small_body_limit + 1, ' '), "application/json", 413, 401},
        {http::verb::get, "/agent/history?limit=-1", "", "", 400, 401},
        {http::verb::get, "/agent/history?limit=abc", "", "", 400, 401},
    };
    for (const auto& c : cases) {
        auto res = raw(c.method, c.target, c.body, std::nullopt, c.content_type);
        EXPECT_EQ(res.result_int(), c.with_token) << c.target << " " << c.body.substr(0, 40);
        auto refused = raw(c.method, c.target, c.body, "Bearer wrong", c.content_type);
        EXPECT_EQ(refused.result_int(), c.without) << c.target << " " << c.body.substr(0, 40);
    }
    // The reader's cap, not the clock, ends a hostile document, and says so.
    auto res = raw(http::verb::post, "/agent/write", many_objects);
    // The 100000 objects pass the cap of 65536 values, so the answer is 400 with this text rather
    // than a timeout.
    EXPECT_EQ(res.body(), "Failed to parse the request body as JSON: JSON document holds more than 65536 values");
    // None of the refused requests may have reached the loop.
    EXPECT_FALSE(cmd_rx.try_receive());
}

// Writes raw bytes on a fresh connection and reads what comes back until the server closes it;
// nullopt when the server still holds it open after 20 seconds.
std::optional<std::string> exchange(std::uint16_t port, const std::string& bytes)
{
    asio::io_context io;
    auto s = test::connect_loopback(io, port);
    asio::write(s, asio::buffer(bytes));
    return test::read_to_close(s);
}

TEST_F(Served, AHeadIsAnsweredWithoutWaitingForItsBody)
{
    // Only the head is sent; the announced body never comes. Each is answered at once and closed.
    struct Case {
        std::string head;
        std::string status_line;
    };
    // A wrong token, a declared /copy body over the clip limit, and a missing Authorization with
    // an enormous length: none of them may wait for the body.
    const Case cases[] = {
        {"POST /agent/write HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\nContent-Type: application/json\r\n"
         "Content-Length: 1500000\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\n"},
        {"POST /copy HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ctl.token + "\r\nContent-Length: 262145\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"POST /copy HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
    };
    for (const auto& c : cases) {
        auto answer = exchange(ctl.port, c.head);
        ASSERT_TRUE(answer) << c.head;
        EXPECT_EQ(answer->rfind(c.status_line, 0), 0u) << *answer;
    }
    // A fresh connection with the same head shows that the 413 answer's body names the reason.
    EXPECT_NE(exchange(ctl.port, cases[1].head).value_or("").find("clip too large"), std::string::npos);
}

class TightServer : public Served {
protected:
    // A cap of eight connections and 300 ms each for the head and the body.
    control::Options options() const override
    {
        control::Options o;
        o.max_connections = 8;
        o.header_time = std::chrono::milliseconds(300);
        o.body_time = std::chrono::milliseconds(300);
        return o;
    }
};

TEST_F(TightServer, IdleAndSlowConnectionsAreClosed)
{
    const std::string slow_body = "POST /pause HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ctl.token +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    // A connection that sends nothing, a head cut off inside a field name, and a body that stops
    // after 1 of 100 declared bytes: each must be closed with nothing sent back.
    for (const std::string& bytes : {std::string(), std::string("GET /status HTTP/1.1\r\nHost"), slow_body})
        EXPECT_EQ(exchange(ctl.port, bytes), "") << bytes;  // closed without an answer
    // The stalled /pause never became a command.
    EXPECT_FALSE(cmd_rx.try_receive());
}

TEST_F(TightServer, ConnectionsBeyondTheCapReplaceTheOldestIdleOne)
{
    asio::io_context io;
    std::vector<tcp::socket> idle;
    // Forty connections that send nothing, five times the cap of eight.
    for (int i = 0; i < 40; ++i) {
        idle.emplace_back(io);
        idle.back().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), ctl.port));
    }
    // A real request still gets through at once, and the server never holds more than its cap.
    EXPECT_EQ(raw(http::verb::get, "/status").result_int(), 200);
    // connections() counts the server's open connections, which must never exceed the cap.
    EXPECT_LE(server->connections(), 8u);
}

TEST_F(Served, StopEndsEveryConnectionAndWaitsForThem)
{
    asio::io_context io;
    // This idle connection and the login request below are the two connections counted before
    // stop.
    tcp::socket idle(io);
    idle.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), ctl.port));
    // A sign-in that the loop never answers keeps its connection busy.
    std::thread waiting([&] {
        try {
            // The test never answers the login, so this call blocks until stop closes its
            // connection; raw then throws, which is caught.
            raw(http::verb::post, "/login", R"({"server":null})");
        } catch (const std::exception&) {
            // closed unanswered: what stopping does
        }
    });
    // The command is taken but its reply is kept unanswered in `login`, so the request stays in
    // flight.
    auto login = next_cmd();
    ASSERT_TRUE(login && std::holds_alternative<daemon::cmd::Login>(*login));
    EXPECT_TRUE(test::eventually([&] { return server->connections() == 2; }));
    // stop must close both the idle and the busy connection within its five-second limit.
    EXPECT_TRUE(stop());
    EXPECT_EQ(server->connections(), 0u);
    waiting.join();
    // Resetting the server here keeps TearDown from stopping it a second time.
    server.reset();
}

TEST_F(Served, CopyAndPasteThroughTheClipboard)
{
    // The in-memory clipboard starts with no text, which /paste returns as an empty body.
    EXPECT_EQ(raw(http::verb::get, "/paste").body(), "");
    // Exactly clip_limit bytes with no Content-Type are accepted with 204 and reported on
    // `changes` in full.
    EXPECT_EQ(raw(http::verb::post, "/copy", std::string(control::clip_limit, 'a'), {}, "").result_int(), 204);
    std::string reported;
    ASSERT_EQ(changes.receive_blocking(reported, std::chrono::seconds(5)), RecvStatus::ok);
    EXPECT_EQ(reported.size(), control::clip_limit);
    // One byte over the limit gives 413 with "clip too large".
    auto big = raw(http::verb::post, "/copy", std::string(control::clip_limit + 1, 'a'), {}, "");
    EXPECT_EQ(big.result_int(), 413);
    EXPECT_EQ(big.body(), "clip too large");
    // An empty copy is accepted and reported as the empty string.
    EXPECT_EQ(raw(http::verb::post, "/copy", "", {}, "").result_int(), 204);
    ASSERT_EQ(changes.receive_blocking(reported, std::chrono::seconds(5)), RecvStatus::ok);
    EXPECT_EQ(reported, "");
    EXPECT_EQ(raw(http::verb::get, "/paste").body(), "");
}

// The commands that change "state.json" wait for the loop's word: 204 once saved, 500 with the
// loop's text when the save failed, 503 when the loop dropped the reply.
TEST_F(Served, SettingCommandsWaitForTheSave)
{
    struct Case {
        std::string target, body;
        std::optional<daemon::Answer> answer;
        int status;
        std::string text;
    };
    // The extra key in the access body is ignored; the last case leaves the reply unsent, which
    // the server answers with 503 and an empty body.
    const Case cases[] = {
        {"/pause", R"({"paused":true})", daemon::Answer{true, ""}, 204, ""},
        {"/agent/access", R"({"read":true,"write":false,"extra":1})",
         daemon::Answer{false, "could not save /x/state.json: Read-only file system"}, 500,
         "could not save /x/state.json: Read-only file system"},
        {"/logout", "", daemon::Answer{true, ""}, 204, ""},
        {"/pause", R"({"paused":false})", std::nullopt, 503, ""},
    };
    for (const auto& c : cases) {
        // Plays the loop for one request: it checks the command's fields and sends the case's
        // answer, or sends nothing when the case has none.
        std::thread loop([&] {
            auto cmd = next_cmd();
            ASSERT_TRUE(cmd);
            // Pause, AgentAccess and Logout each hold their reply in an optional; the pointer is
            // found by the command's variant type.
            std::optional<daemon::Reply>* reply = nullptr;
            if (auto* p = std::get_if<daemon::cmd::Pause>(&*cmd)) {
                EXPECT_EQ(p->paused, c.body == R"({"paused":true})");
                reply = &p->reply;
            } else if (auto* a = std::get_if<daemon::cmd::AgentAccess>(&*cmd)) {
                EXPECT_TRUE(a->read);
                EXPECT_FALSE(a->write);
                reply = &a->reply;
            } else if (auto* o = std::get_if<daemon::cmd::Logout>(&*cmd)) {
                reply = &o->reply;
            }
            // Every setting command must carry a reply, or the server would have nothing to wait
            // on.
            ASSERT_TRUE(reply && *reply) << c.target;
            if (c.answer) std::move(**reply).send(*c.answer);
        });
        // This blocks until the server answers, which happens only after the loop thread sent or
        // left its reply.
        auto res = raw(http::verb::post, c.target, c.body);
        loop.join();
        EXPECT_EQ(res.result_int(), c.status) << c.target;
        EXPECT_EQ(res.body(), c.text) << c.target;
    }
}

TEST_F(Served, AgentWriteWaitsForTheLoopsAnswer)
{
    struct Case {
        std::string body;
        std::optional<daemon::Answer> answer;  // nullopt: the loop drops the reply
        int status;
        std::string text;
        std::optional<std::string> to;
    };
    // An answer that succeeds gives 200 with its text, a failing one 403 with its text, and a
    // dropped reply 503; a null device and a missing one both arrive as an empty `to`.
    const Case cases[] = {
        {R"({"text":"x","device":null})",
         daemon::Answer{true, "put on the clipboard of this device and every other device"}, 200,
         "put on the clipboard of this device and every other device", std::nullopt},
        {R"({"text":"x","device":"laptop"})", daemon::Answer{false, "this device is not signed in"}, 403,
         "this device is not signed in", "laptop"},
        {R"({"text":"x"})", std::nullopt, 503, "", std::nullopt},
    };
    for (const auto& c : cases) {
        std::thread loop([&] {
            auto cmd = next_cmd();
            ASSERT_TRUE(cmd && std::holds_alternative<daemon::cmd::AgentWrite>(*cmd));
            auto& w = std::get<daemon::cmd::AgentWrite>(*cmd);
            EXPECT_EQ(w.text, "x");
            EXPECT_EQ(w.to, c.to);
            if (c.answer) std::move(w.reply).send(*c.answer);
        });
        auto res = raw(http::verb::post, "/agent/write", c.body);
        loop.join();
        EXPECT_EQ(res.result_int(), c.status) << c.body;
        EXPECT_EQ(res.body(), c.text);
    }
    // A clip over the limit, written as JSON with every byte escaped, still reaches the size rule.
    std::string escaped;
    // clip_limit + 1 escapes, six bytes each in JSON but one byte once decoded; the size rule
    // counts the decoded text and so gives 413.
    for (std::size_t i = 0; i <= control::clip_limit; ++i) escaped += "\\u0001";
    auto res = raw(http::verb::post, "/agent/write", R"({"text":")" + escaped + "\"}");
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), "clip too large");
}

TEST_F(Served, HistoryNeedsReadAccessAndClampsTheLimit)
{
    // Agent read access starts off in the default status, so history is refused with the hint for
    // turning it on.
    auto off = raw(http::verb::get, "/agent/history");
    EXPECT_EQ(off.result_int(), 403);
    EXPECT_EQ(off.body(), "agent read access is off on this device (turn it on with `karvo agent --read on`)");
    // Setting agent_read through the status writer is all the server needs to allow history.
    status->modify([](daemon::Status& s) { s.agent_read = true; });
    EXPECT_EQ(raw(http::verb::get, "/agent/history").body(), "[]");
    // 25 entries, t0 to t24, each with at_ms equal to its index.
    for (int i = 0; i < 25; ++i)
        history->record({"t" + std::to_string(i), "box", "user", static_cast<std::uint64_t>(i)});
    struct Case {
        std::string query;
        std::size_t count;
    };
    // A missing limit and a zero limit both give one entry; larger limits are capped at 20, the
    // largest 64-bit value included; the newest entry, t24, always comes first.
    for (auto [query, count] : {Case{"", 1}, Case{"?limit=0", 1}, Case{"?limit=3", 3}, Case{"?limit=50", 20},
                                Case{"?limit=18446744073709551615", 20}}) {
        auto res = raw(http::verb::get, "/agent/history" + query);
        ASSERT_EQ(res.result_int(), 200) << query;
        auto arr = json::Value::parse(res.body());
        ASSERT_EQ(arr.size(), count) << query;
        EXPECT_EQ(arr[0]["text"], "t24");
    }
    // Each entry is serialised as text, origin, source and at_ms, in that order.
    EXPECT_EQ(raw(http::verb::get, "/agent/history?limit=1").body(),
              R"([{"text":"t24","origin":"box","source":"user","at_ms":24}])");
}

TEST_F(Served, LoginAnswersLinkFailureOrDroppedRequest)
{
    struct Case {
        std::optional<daemon::Answer> answer;
        int status;
        std::string body;
    };
    // A successful answer's text becomes the url of a 200 JSON body, a failure's text the body of
    // a 502, and a dropped reply a 503 with an empty body.
    const Case cases[] = {
        {daemon::Answer{true, "https://s/link/1"}, 200, R"({"url":"https://s/link/1"})"},
        {daemon::Answer{false, "server said no"}, 502, "server said no"},
        {std::nullopt, 503, ""},
    };
    for (const auto& c : cases) {
        std::thread loop([&] {
            auto cmd = next_cmd();
            ASSERT_TRUE(cmd && std::holds_alternative<daemon::cmd::Login>(*cmd));
            auto& l = std::get<daemon::cmd::Login>(*cmd);
            EXPECT_EQ(l.server, "http://127.0.0.1:1");
            // Login's reply is held in an optional, so it is dereferenced before sending.
            if (c.answer) std::move(*l.reply).send(*c.answer);
        });
        auto res = raw(http::verb::post, "/login", R"({"server":"http://127.0.0.1:1"})");
        loop.join();
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
    }
}

TEST_F(Served, TheClientSpeaksToIt)
{
    // Client::connect takes the port and token from the control file in tmp.
    auto client = *control::Client::connect(tmp.path());
    auto st = block_on<json::Value>([&]() { return client.status(); }, 1);
    ASSERT_TRUE(st) << st.error().to_string();
    // The sent counter starts at zero on a fresh server.
    EXPECT_EQ((*st)["sent"], 0);
    auto forbidden = block_on<json::Value>([&]() { return client.agent_history(5); }, 1);
    ASSERT_FALSE(forbidden);
    // The client puts the status code and reason in front of the server's body.
    EXPECT_EQ(forbidden.error().message(),
              "403 Forbidden: agent read access is off on this device (turn it on with `karvo agent --read on`)");
}
