// The control API, the command line and `karvo mcp` against hostile or unlucky clients: bodies built
// to be expensive, floods of idle connections, a daemon that never answers, MCP lines built to
// exhaust memory, and many short MCP sessions.
#include "support/raw_socket.hpp"
#include "support/support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using namespace karvo::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A headless daemon on its own state directory.
class Daemon {
public:
    explicit Daemon(const fs::path& dir) : dir_(dir)
    {
        RunOptions o;
        o.env["KARVO_STATE_DIR"] = dir_.string();
        o.env["KARVO_DEVICE_NAME"] = "box";
        o.env["KARVO_LOG"] = "karvo=info,warn";
        proc_ = std::make_unique<Process>(std::vector<std::string>{KARVO_BIN, "daemon", "--headless"}, o, log());
        up_ = eventually([&] { return proc_->wait(0ms) || karvo({"status"}).status == 0; }, 20s) && !proc_->wait(0ms);
    }
    ~Daemon()
    {
        proc_->signal(SIGINT);
        if (!proc_->wait(10s)) proc_->signal(SIGKILL);
    }

    bool up() const { return up_; }

    RunResult karvo(std::vector<std::string> args, RunOptions o = {}) const
    {
        args.insert(args.begin(), {KARVO_BIN, "--state-dir", dir_.string()});
        o.env["KARVO_LOG"] = std::nullopt;
        return run(args, o);
    }

    std::uint16_t port() const
    {
        return nlohmann::json::parse(read_file(dir_ / "control.json"))["port"].get<std::uint16_t>();
    }
    fs::path log() const { return dir_ / "daemon.log"; }
    Process& proc() { return *proc_; }

private:
    fs::path dir_;
    std::unique_ptr<Process> proc_;
    bool up_ = false;
};

// This test process opens more than a thousand sockets.
void raise_own_descriptor_limit()
{
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::string repeat(std::string_view piece, std::size_t n)
{
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

std::size_t peak_rss_of_children_kib()
{
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<std::size_t>(u.ru_maxrss);
}

}  // namespace

TEST(ControlHardeningE2e, ClientsWithoutTheTokenCannotStallTheDaemon)
{
    raise_own_descriptor_limit();
    TempDir tmp;
    Daemon d(tmp.path());
    ASSERT_TRUE(d.up()) << read_file(d.log());

    // Four 600 KB bodies of empty objects at once, without the token: each is refused from its
    // head, and the daemon answers its own user right after.
    std::string body = "[" + repeat("{},", 199999) + "{}]";
    std::vector<std::future<std::optional<std::string>>> senders;
    for (int i = 0; i < 4; ++i) {
        senders.push_back(std::async(std::launch::async, [&] {
            asio::io_context io;
            auto s = connect_loopback(io, d.port());
            std::string req = "POST /agent/write HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
            boost::system::error_code ec;
            asio::write(s, asio::buffer(req), ec);  // the daemon may close before taking it all
            return read_to_close(s);
        }));
    }
    for (auto& f : senders) {
        auto answer = f.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << *answer;
    }
    EXPECT_EQ(d.karvo({"status"}).status, 0);

    // 1,100 idle connections: more than the usual limit of 1,024 descriptors. The daemon keeps a
    // bounded number, replacing the oldest idle ones, and real requests still get through.
    asio::io_context io;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 1100; ++i) idle.push_back(connect_loopback(io, d.port()));
    auto st = d.karvo({"status"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("device   box"), std::string::npos);
    auto copied = d.karvo({"copy", "still here"});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(d.karvo({"paste"}).out, "still here");

    // An idle connection is closed after the head deadline, without an answer.
    auto lone = connect_loopback(io, d.port());
    EXPECT_EQ(read_to_close(lone), "");
    idle.clear();

    EXPECT_FALSE(d.proc().wait(0ms));
    EXPECT_EQ(read_file(d.log()).find("Too many open files"), std::string::npos) << read_file(d.log());
}

TEST(ControlHardeningE2e, TheCommandLineGivesUpOnADaemonThatNeverAnswers)
{
    // Something holds the port named in "control.json", takes connections and never answers.
    TempDir tmp;
    asio::io_context io;
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto port = silent.local_endpoint().port();
    write_file(tmp / "control.json",
               R"({"port":)" + std::to_string(port) + R"(,"token":")" + std::string(48, '0') + "\"}");
    RunOptions o;
    o.env["KARVO_LOG"] = std::nullopt;
    o.timeout = 60s;
    auto r = run({KARVO_BIN, "--state-dir", tmp.path().string(), "status"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: karvo did not answer GET /status within 15 seconds (port " + std::to_string(port) + ")\n");
}

namespace {

std::string mcp_line(const nlohmann::json& j) { return j.dump() + "\n"; }

RunResult mcp_session(const fs::path& dir, std::string input, std::chrono::milliseconds timeout = 30s)
{
    RunOptions o;
    o.input = std::move(input);
    o.env["KARVO_STATE_DIR"] = dir.string();
    o.env["KARVO_LOG"] = "warn";
    o.timeout = timeout;
    return run({KARVO_BIN, "mcp"}, o);
}

std::vector<nlohmann::json> answers_of(const std::string& out)
{
    std::vector<nlohmann::json> v;
    std::size_t at = 0;
    while (at < out.size()) {
        auto nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        if (nl > at) v.push_back(nlohmann::json::parse(out.substr(at, nl - at)));
        at = nl + 1;
    }
    return v;
}

}  // namespace

TEST(McpHardeningE2e, ManyShortSessionsAllEndCleanly)
{
    TempDir tmp;
    Daemon d(tmp.path());
    ASSERT_TRUE(d.up()) << read_file(d.log());
    const std::string input =
        mcp_line({{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "initialize"},
                  {"params",
                   {{"protocolVersion", "2025-06-18"},
                    {"capabilities", nlohmann::json::object()},
                    {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}) +
        mcp_line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}) +
        mcp_line({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", "list_devices"}}}});
    // The exit crash struck 15 sessions in 200; 120 sessions miss it with a chance under 1 in 10,000
    // and fit the test's time limit on a shared machine. Two at a time: the cores are shared.
    std::atomic<int> next = 0;
    std::mutex m;
    std::vector<std::string> failures;
    auto worker = [&] {
        for (int i = next++; i < 120; i = next++) {
            auto r = mcp_session(tmp.path(), input);
            auto answers = r.status == 0 ? answers_of(r.out) : std::vector<nlohmann::json>{};
            bool ok = answers.size() == 2 && answers[1]["id"] == 2 && answers[1]["result"]["isError"] == false;
            if (!ok) {
                std::lock_guard lock(m);
                failures.push_back("session " + std::to_string(i) + ": status " + std::to_string(r.status) + "\n" +
                                   r.out + r.err);
            }
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " sessions failed; the first:\n" << failures.front();
}

TEST(McpHardeningE2e, BatchAndNestingBombsGetOneErrorEachAndTheServerStaysSmall)
{
    TempDir tmp;
    std::string input;
    input += "[" + repeat("1,", 4000000) + "1]\n";  // an 8 MB line: a batch of four million items
    input += std::string(5000000, '[') + "\n";      // five million unclosed arrays
    input += "[" + repeat("1,", 900000) + "1]\n";   // under the line limit, far over the batch limit
    input += std::string(2000000, '[') + "\n";      // under the line limit, far over the depth limit
    input += "[" + repeat("{},", 100) + "{}]\n";    // 101 messages: one too many
    input += mcp_line({{"jsonrpc", "2.0"}, {"id", "alive"}, {"method", "ping"}});
    auto r = mcp_session(tmp.path(), std::move(input), 120s);
    ASSERT_EQ(r.status, 0) << r.err;
    auto answers = answers_of(r.out);
    ASSERT_EQ(answers.size(), 6u) << r.out.substr(0, 2000);
    const int codes[] = {-32600, -32600, -32600, -32700, -32600};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(answers[i]["id"].is_null()) << answers[i];
        EXPECT_EQ(answers[i]["error"]["code"], codes[i]) << answers[i];
    }
    EXPECT_EQ(answers[2]["error"]["message"], "Invalid Request: a batch holds at most 100 messages");
    EXPECT_EQ(answers[3]["error"]["message"], "Parse error: JSON nested more than 64 levels deep");
    EXPECT_EQ(answers[5]["id"], "alive");
    EXPECT_EQ(answers[5]["result"], nlohmann::json::object());
    // Before the limits the first line alone grew the process past 10 GB. (Generous: sanitizer
    // builds keep freed memory in quarantine.)
    auto peak = peak_rss_of_children_kib();
    std::printf("peak RSS of karvo mcp: %zu KiB\n", peak);
    EXPECT_LT(peak, 1024u * 1024u);
}
