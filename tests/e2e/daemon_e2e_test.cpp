// A real `karvo daemon --headless` driven through the terminal commands and raw HTTP.
#include "support/support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

using namespace karvo::test;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

const std::string not_signed_in_state =
    "{\n  \"server\": \"http://127.0.0.1:9\",\n  \"token\": \"device-token\",\n  \"paused\": false,\n"
    "  \"agent_read\": false,\n  \"agent_write\": false\n}";

class Daemon {
public:
    explicit Daemon(const fs::path& dir, std::string name = "box") : dir_(dir), name_(std::move(name)) {}

    RunResult karvo(std::vector<std::string> args, std::string input = {}) const
    {
        args.insert(args.begin(), {KARVO_BIN, "--state-dir", dir_.string()});
        RunOptions o;
        o.input = std::move(input);
        o.env["KARVO_LOG"] = std::nullopt;
        return run(args, o);
    }

    std::unique_ptr<Process> spawn() const
    {
        RunOptions o;
        o.env["KARVO_STATE_DIR"] = dir_.string();
        o.env["KARVO_DEVICE_NAME"] = name_;
        o.env["KARVO_LOG"] = "karvo=debug,warn";
        return std::make_unique<Process>(std::vector<std::string>{KARVO_BIN, "daemon", "--headless"}, o, log());
    }

    // Starts and waits until the control API answers.
    void start()
    {
        proc_ = spawn();
        ASSERT_TRUE(eventually([&] { return proc_->wait(0ms) || karvo({"status"}).status == 0; }, 20s)) << read_file(log());
        ASSERT_FALSE(proc_->wait(0ms)) << read_file(log());
    }

    // Interrupts it and returns its exit status.
    std::optional<int> stop()
    {
        proc_->signal(SIGINT);
        return proc_->wait(10s);
    }

    fs::path log() const { return dir_ / "daemon.log"; }
    Process& proc() { return *proc_; }

    http::response<http::string_body> raw(http::verb method, const std::string& target, std::string body = {},
                                          std::optional<std::string> auth = std::nullopt,
                                          const std::string& content_type = "application/json") const
    {
        auto ctl = nlohmann::json::parse(read_file(dir_ / "control.json"));
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), ctl["port"].get<std::uint16_t>()});
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, auth.value_or("Bearer " + ctl["token"].get<std::string>()));
        if (!content_type.empty() && !body.empty()) req.set(http::field::content_type, content_type);
        req.body() = std::move(body);
        req.prepare_payload();
        http::write(s, req);
        boost::beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        http::read(s, buf, parser);
        return parser.release();
    }

private:
    fs::path dir_;
    std::string name_;
    std::unique_ptr<Process> proc_;
};

}  // namespace

TEST(DaemonE2e, StatusOfAFreshDeviceAndCleanInterrupt)
{
    TempDir tmp;
    Daemon d(tmp.path());
    d.start();
    auto st = d.karvo({"status"});
    EXPECT_EQ(st.out,
              "server   https://karvo.invalid\n"
              "device   box\n"
              "account  (signed out)\n"
              "clips    0 sent, 0 received\n"
              "agents   read off, write off\n");
    auto ctl = nlohmann::json::parse(read_file(tmp / "control.json"));
    EXPECT_EQ(ctl["token"].get<std::string>().size(), 48u);
    EXPECT_EQ(read_file(tmp / "device.key").size(), 64u);
    EXPECT_FALSE(fs::exists(tmp / "state.json"));  // nothing changed yet
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(read_file(d.log()).find("karvo up"), std::string::npos);
}

TEST(DaemonE2e, CopyAndPasteEveryWay)
{
    TempDir tmp;
    Daemon d(tmp.path());
    d.start();
    auto paste = [&] { return d.karvo({"paste"}).out; };
    EXPECT_EQ(paste(), "");
    EXPECT_EQ(d.karvo({"copy", "hi"}).status, 0);
    EXPECT_TRUE(eventually([&] { return paste() == "hi"; }));
    EXPECT_EQ(d.karvo({"copy"}, "hi\n").status, 0);
    EXPECT_TRUE(eventually([&] { return paste() == "hi\n"; }));
    EXPECT_EQ(d.raw(http::verb::post, "/copy", "", std::nullopt, "").result_int(), 204);
    EXPECT_TRUE(eventually([&] { return paste().empty(); }));

    std::string exact(262144, 'x');
    EXPECT_EQ(d.karvo({"copy"}, exact).status, 0);
    EXPECT_TRUE(eventually([&] { return paste() == exact; }));
    auto over = d.karvo({"copy"}, exact + "y");
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err, "Error: 413 Payload Too Large: clip too large\n");
    EXPECT_EQ(d.raw(http::verb::post, "/copy", exact + "y", std::nullopt, "").result_int(), 413);
    EXPECT_EQ(d.raw(http::verb::post, "/copy", "\xff\xfe", std::nullopt, "").result_int(), 400);
    auto bad = d.karvo({"copy"}, "\xff\xfe");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(paste(), exact);
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonE2e, HttpAnswersOfTheRealServer)
{
    TempDir tmp;
    Daemon d(tmp.path());
    d.start();
    auto token = nlohmann::json::parse(read_file(tmp / "control.json"))["token"].get<std::string>();
    for (std::string auth : {"bearer " + token, "Bearer  " + token, "Bearer " + token.substr(0, 47), "Token " + token, std::string()})
        EXPECT_EQ(d.raw(http::verb::get, "/status", {}, auth).result_int(), 401) << auth;
    struct Case {
        http::verb method;
        std::string target, body, content_type;
        int status;
    };
    for (const auto& c : std::vector<Case>{{http::verb::put, "/copy", "x", "", 405},
                                           {http::verb::get, "/nothing", "", "", 404},
                                           {http::verb::post, "/pause", R"({"paused":true})", "text/plain", 415},
                                           {http::verb::post, "/pause", "{", "application/json", 400},
                                           {http::verb::post, "/agent/access", R"({"read":true})", "application/json", 422},
                                           {http::verb::get, "/agent/history?limit=-1", "", "", 400}})
        EXPECT_EQ(d.raw(c.method, c.target, c.body, std::nullopt, c.content_type).result_int(), c.status) << c.target;
    auto off = d.raw(http::verb::get, "/agent/history");
    EXPECT_EQ(off.result_int(), 403);
    EXPECT_EQ(off.body(), "agent read access is off on this device (turn it on with `karvo agent --read on`)");
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonE2e, AgentWritesHistoryAndRefusals)
{
    TempDir tmp;
    Daemon d(tmp.path());
    d.start();
    auto write = [&](const std::string& body) { return d.raw(http::verb::post, "/agent/write", body); };
    auto refused = write(R"({"text":"x"})");
    EXPECT_EQ(refused.result_int(), 403);
    EXPECT_EQ(refused.body(), "agent write access is off on this device (turn it on with `karvo agent --write on`)");
    auto agent = d.karvo({"agent", "--write", "on"});
    EXPECT_EQ(agent.out, "agent read   off\nagent write  on\n");
    EXPECT_EQ(write(R"({"text":"x"})").body(), "this device is not signed in");
    EXPECT_EQ(d.stop(), 0);

    // Signed in (a token, a server nobody answers on), agent access on.
    write_file(tmp / "state.json", not_signed_in_state);
    d.start();
    EXPECT_EQ(d.karvo({"agent", "--read", "on", "--write", "on"}).out, "agent read   on\nagent write  on\n");
    EXPECT_EQ(d.raw(http::verb::get, "/agent/history").body(), "[]");
    auto none = write(R"({"text":"x","device":"lap\"top"})");
    EXPECT_EQ(none.result_int(), 403);
    EXPECT_EQ(none.body(), R"(no device named "lap\"top" on this account (see list_devices))");
    auto self = write(R"({"text":"for me","device":"box"})");
    EXPECT_EQ(self.result_int(), 200);
    EXPECT_EQ(self.body(), "put on the clipboard of box (this device)");
    EXPECT_TRUE(eventually([&] { return d.karvo({"paste"}).out == "for me"; }));
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(write(R"({"text":"w)" + std::to_string(i) + R"("})").body(),
                  "put on the clipboard of this device and every other device");
    auto eleventh = write(R"({"text":"too many"})");
    EXPECT_EQ(eleventh.result_int(), 403);
    EXPECT_EQ(eleventh.body(), "rate limit: at most 10 agent clips per minute");

    auto history = [&](const std::string& q) { return nlohmann::json::parse(d.raw(http::verb::get, "/agent/history" + q).body()); };
    EXPECT_EQ(history("").size(), 1u);
    EXPECT_EQ(history("")[0]["text"], "w9");
    EXPECT_EQ(history("")[0]["source"], "agent");
    EXPECT_EQ(history("?limit=0").size(), 1u);
    EXPECT_EQ(history("?limit=50").size(), 10u);
    EXPECT_NE(d.karvo({"status"}).out.find("clips    10 sent, 0 received\n"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonE2e, SettingsAreSavedInTheirLayoutAndKeptAcrossARestart)
{
    TempDir tmp;
    Daemon d(tmp.path());
    d.start();
    EXPECT_EQ(d.karvo({"pause"}).status, 0);
    EXPECT_EQ(d.karvo({"agent", "--read", "on"}).status, 0);
    EXPECT_TRUE(eventually([&] {
        return read_file(tmp / "state.json") ==
               "{\n  \"server\": null,\n  \"token\": null,\n  \"paused\": true,\n  \"agent_read\": true,\n"
               "  \"agent_write\": false\n}";
    })) << read_file(tmp / "state.json");
    EXPECT_EQ(d.stop(), 0);
    d.start();
    auto st = d.karvo({"status"}).out;
    EXPECT_NE(st.find("sync     PAUSED\n"), std::string::npos) << st;
    EXPECT_NE(st.find("agents   read on, write off\n"), std::string::npos) << st;
    EXPECT_EQ(d.karvo({"resume"}).status, 0);
    EXPECT_TRUE(eventually([&] { return d.karvo({"status"}).out.find("PAUSED") == std::string::npos; }));
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonE2e, OneDaemonPerStateDirectory)
{
    TempDir tmp;
    // A control file left by a crashed daemon does not block a start.
    write_file(tmp / "control.json", R"({"port":9,"token":")" + std::string(48, '0') + "\"}");
    Daemon d(tmp.path());
    d.start();
    auto control = read_file(tmp / "control.json");
    EXPECT_EQ(control.find(std::string(48, '0')), std::string::npos);

    Daemon second(tmp.path());
    auto p = second.spawn();
    auto status = p->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(read_file(second.log()).find("Error: karvo is already running for " + tmp.path().string() + "\n"),
              std::string::npos)
        << read_file(second.log());
    EXPECT_EQ(read_file(tmp / "control.json"), control);

    // Another directory runs side by side.
    TempDir other;
    Daemon d2(other.path(), "other");
    d2.start();
    EXPECT_NE(read_file(other / "control.json"), control);
    EXPECT_EQ(d2.stop(), 0);
    EXPECT_EQ(d.stop(), 0);
}
