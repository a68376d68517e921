/*
 * Tests control::Client against OneShotServer, a loopback listener that accepts one connection,
 * records the whole request and writes a canned HTTP answer. The cases check how error answers
 * become messages, the exact request line, bearer token, content type and body each call sends,
 * and how a closed port or a listener that never answers is reported. `call` drives the client's
 * coroutine to completion through block_on and hands back its Result.
 */
#include "base/runtime.hpp"
#include "control/client.hpp"
#include "state/state.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace karvo;
using boost::asio::ip::tcp;

namespace {

// A one-request HTTP server on loopback that records the request and sends a canned answer.
class OneShotServer {
public:
    // Binding port 0 lets the system choose a free port, read back through port(); the thread
    // starts at once and blocks in accept, so the server must exist before the client connects.
    explicit OneShotServer(std::string answer)
        : acceptor_(ctx_, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)), answer_(std::move(answer))
    {
        thread_ = std::thread([this] {
            tcp::socket s(ctx_);
            acceptor_.accept(s);
            boost::asio::streambuf buf;
            boost::asio::read_until(s, buf, "\r\n\r\n");
            std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
            // Offset just past the blank line that ends the head; any body bytes read_until
            // already pulled in count toward Content-Length below.
            auto end = head.find("\r\n\r\n") + 4;
            std::size_t length = 0;
            // 16 is the length of "Content-Length: ", and stoul stops at the "\r" ending that
            // line; only this exact spelling is found, and without it the body is taken as empty.
            if (auto p = head.find("Content-Length: "); p != std::string::npos) length = std::stoul(head.substr(p + 16));
            // Keeps reading until head and body are both in; a read error such as the client
            // closing early ends the loop with what arrived.
            while (head.size() < end + length) {
                char c[4096];
                boost::system::error_code ec;
                auto n = s.read_some(boost::asio::buffer(c), ec);
                if (ec) break;
                head.append(c, n);
            }
            request_ = head;
            // The canned answer says Connection: close, and the socket closes when the lambda
            // returns.
            boost::asio::write(s, boost::asio::buffer(answer_));
        });
    }
    // Joins the server thread, which returns only after one connection was accepted and answered.
    ~OneShotServer() { thread_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const std::string& request() const { return request_; }

private:
    boost::asio::io_context ctx_;
    tcp::acceptor acceptor_;
    std::string answer_;
    std::string request_;
    std::thread thread_;
};

// For example answer(401, "Unauthorized", "") yields "HTTP/1.1 401 Unauthorized\r\nContent-Length:
// 0\r\nConnection: close\r\n\r\n".
std::string answer(int code, const std::string& reason, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

template <class T>
Result<T> call(std::function<asio::awaitable<Result<T>>()> f)
{
    return block_on<T>(std::move(f), 1);
}

}  // namespace

TEST(ControlClient, FailuresReadAsStatusReasonAndBody)
{
    struct Case {
        int code;
        std::string reason, body, message;
    };
    // The message uses the standard reason for the code, not the one sent: 413 with reason
    // "whatever" reads "413 Payload Too Large"; an empty body still leaves the ": " after the
    // reason.
    const Case cases[] = {
        {403, "Forbidden", "agent write access is off on this device (turn it on with `karvo agent --write on`)",
         "403 Forbidden: agent write access is off on this device (turn it on with `karvo agent --write on`)"},
        {401, "Unauthorized", "", "401 Unauthorized: "},
        {413, "whatever", "clip too large", "413 Payload Too Large: clip too large"},
    };
    for (const auto& c : cases) {
        OneShotServer server(answer(c.code, c.reason, c.body));
        control::Client client(server.port(), "tok");
        auto r = call<void>([&]() { return client.copy("text"); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

TEST(ControlClient, RequestsCarryTokenAndExactBodies)
{
    struct Case {
        std::function<asio::awaitable<Result<void>>(const control::Client&)> op;
        std::string line, body;
        bool json;
    };
    // Only pause and agent_access send JSON with a Content-Type; copy sends its text raw with the
    // newline kept, and logout sends an empty body.
    const Case cases[] = {
        {[](const control::Client& c) { return c.copy("hi\n"); }, "POST /copy HTTP/1.1", "hi\n", false},
        {[](const control::Client& c) { return c.pause(true); }, "POST /pause HTTP/1.1", R"({"paused":true})", true},
        {[](const control::Client& c) { return c.agent_access(true, false); }, "POST /agent/access HTTP/1.1",
         R"({"read":true,"write":false})", true},
        {[](const control::Client& c) { return c.logout(); }, "POST /logout HTTP/1.1", "", false},
    };
    for (const auto& c : cases) {
        OneShotServer server(answer(200, "OK", ""));
        control::Client client(server.port(), std::string(48, 'f'));
        ASSERT_TRUE(call<void>([&]() { return c.op(client); }));
        const auto& req = server.request();
        // rfind at position 0 succeeds only when the request begins with the expected line.
        EXPECT_EQ(req.rfind(c.line, 0), 0u) << req;
        EXPECT_NE(req.find("Authorization: Bearer " + std::string(48, 'f') + "\r\n"), std::string::npos) << req;
        EXPECT_EQ(req.find("Content-Type: application/json") != std::string::npos, c.json) << req;
        EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), c.body);
    }

    OneShotServer server(answer(200, "OK", "wrote it"));
    control::Client client(server.port(), "t");
    auto text = call<std::string>([&]() { return client.agent_write("x", std::nullopt); });
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "wrote it");
    // A device of std::nullopt is sent as null, before "text", and the 200 answer's body comes
    // back as the call's string.
    EXPECT_EQ(server.request().substr(server.request().find("\r\n\r\n") + 4), R"({"device":null,"text":"x"})");
}

TEST(ControlClient, NothingListeningReadsAsNotRunningWithoutCause)
{
    // Take a port and let it go: nothing listens there any more.
    std::uint16_t port;
    {
        boost::asio::io_context ctx;
        tcp::acceptor a(ctx, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    control::Client client(port, "t");
    auto r = call<std::string>([&]() { return client.paste(); });
    ASSERT_FALSE(r);
    // The chain holds state::not_running alone, with no lower-level connection error beneath it.
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{std::string(state::not_running)});
}

TEST(ControlClient, ADaemonThatNeverAnswersEndsTheCallWithWhatItAwaited)
{
    // A listener that never accepts: the system takes the connection, nobody answers.
    boost::asio::io_context ctx;
    tcp::acceptor a(ctx);
    tcp::endpoint where(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    a.open(where.protocol());
    a.bind(where);
    // Nothing ever accepts, so the system completes the connection from its backlog, connect
    // succeeds within limits.connect, and the client then waits for an answer that never comes.
    a.listen(0);
    auto port = a.local_endpoint().port();
    control::Limits limits;
    limits.connect = std::chrono::milliseconds(1500);
    limits.answer = std::chrono::milliseconds(300);
    control::Client client(port, "t", limits);
    auto r = call<json::Value>([&]() { return client.status(); });
    ASSERT_FALSE(r);
    // The 300 ms answer limit shows as "0.3 seconds", alongside the method, path and port that
    // were awaited.
    EXPECT_EQ(r.error().to_string(), "karvo did not answer GET /status within 0.3 seconds (port " + std::to_string(port) + ")");
}

