// Devices signing in through the stand-in coordination server and sharing a clipboard.
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <regex>

using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// A running karvo-coord.
class Coord {
public:
    explicit Coord(const TempDir& tmp, std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv{KARVO_COORD_BIN, "--port", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<Process>(argv, RunOptions{}, tmp / "coord.log", tmp / "coord.out");
        EXPECT_TRUE(eventually([&] { return read_file(tmp / "coord.out").find('\n') != std::string::npos; }));
        auto out = read_file(tmp / "coord.out");
        url_ = out.substr(0, out.find('\n'));
    }
    const std::string& url() const { return url_; }
    void stop()
    {
        proc_->signal(SIGKILL);
        proc_->wait(5s);
    }

    // POST to a test hook; the answer's status.
    int post(const std::string& path) const
    {
        auto r = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", url_ + path});
        return r.out.empty() ? 0 : std::stoi(r.out);
    }

private:
    std::unique_ptr<Process> proc_;
    std::string url_;
};

class Device {
public:
    Device(const TempDir& tmp, std::string name) : dir_(tmp / name), name_(std::move(name))
    {
        fs::create_directories(dir_);
        RunOptions o;
        o.env["KARVO_STATE_DIR"] = dir_.string();
        o.env["KARVO_DEVICE_NAME"] = name_;
        o.env["KARVO_LOG"] = "karvo=debug,warn";
        proc_ = std::make_unique<Process>(std::vector<std::string>{KARVO_BIN, "daemon", "--headless"}, o, dir_ / "daemon.log");
        EXPECT_TRUE(eventually([&] { return karvo({"status"}).status == 0; }, 20s)) << log();
    }
    ~Device()
    {
        proc_->signal(SIGINT);
        proc_->wait(10s);
    }

    RunResult karvo(std::vector<std::string> args, std::string input = {}) const
    {
        args.insert(args.begin(), {KARVO_BIN, "--state-dir", dir_.string()});
        RunOptions o;
        o.input = std::move(input);
        o.timeout = 60s;
        return run(args, o);
    }
    // The status as JSON, straight from the control API.
    nlohmann::json status() const
    {
        auto ctl = nlohmann::json::parse(read_file(dir_ / "control.json"));
        auto curl = run({"/usr/bin/curl", "-s", "-H", "authorization: Bearer " + ctl["token"].get<std::string>(),
                         "http://127.0.0.1:" + std::to_string(ctl["port"].get<int>()) + "/status"});
        return nlohmann::json::parse(curl.out);
    }
    std::string paste() const { return karvo({"paste"}).out; }
    std::string log() const { return read_file(dir_ / "daemon.log"); }
    const std::string& name() const { return name_; }

    // Signs in through the server's link, approving it like a user in a browser; the command's output.
    RunResult login(const Coord& coord) const
    {
        RunOptions o;
        o.timeout = 60s;
        Process cmd({KARVO_BIN, "--state-dir", dir_.string(), "login", "--server", coord.url()}, o, dir_ / "login.err",
                    dir_ / "login.out");
        std::smatch m;
        std::string out;
        static const std::regex link(R"(\n    (http://\S+/signin/(\w+))\n)");
        EXPECT_TRUE(eventually([&] {
            out = read_file(dir_ / "login.out");
            return std::regex_search(out, m, link);
        }));
        EXPECT_EQ(coord.post("/signin/" + m[2].str() + "/approve"), 303);
        auto status = cmd.wait(30s);
        return RunResult{status.value_or(-1), read_file(dir_ / "login.out"), read_file(dir_ / "login.err")};
    }

    std::vector<std::string> peer_names() const
    {
        std::vector<std::string> names;
        auto st = status();
        for (const auto& p : st["peers"]) names.push_back(p["name"]);
        return names;
    }

private:
    fs::path dir_;
    std::string name_;
    std::unique_ptr<Process> proc_;
};

}  // namespace

TEST(AccountE2e, ThreeDevicesSignInAndShareAClipboard)
{
    TempDir tmp;
    Coord coord(tmp, {"--user", "ana@example.com"});
    Device alpha(tmp, "alpha"), Zed(tmp, "Zed"), zeta(tmp, "zeta");

    auto first = alpha.login(coord);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.rfind("To sign in, open:\n\n    " + coord.url() + "/signin/", 0), 0u) << first.out;
    EXPECT_TRUE(first.out.ends_with("\n\nSigned in as ana@example.com.\n")) << first.out;
    EXPECT_EQ(Zed.login(coord).status, 0);
    EXPECT_EQ(zeta.login(coord).status, 0);

    // The last one in lists the others at once, sorted by bytes; the others within a refresh.
    EXPECT_TRUE(eventually([&] { return zeta.peer_names() == std::vector<std::string>{"Zed", "alpha"}; }, 5s));
    EXPECT_TRUE(eventually([&] { return alpha.peer_names() == std::vector<std::string>{"Zed", "zeta"}; }, 30s));
    EXPECT_TRUE(eventually([&] { return Zed.peer_names() == std::vector<std::string>{"alpha", "zeta"}; }, 30s));

    // A copy on any device reaches the others.
    EXPECT_EQ(alpha.karvo({"copy", "from alpha"}).status, 0);
    for (auto* d : {&Zed, &zeta}) EXPECT_TRUE(eventually([&] { return d->paste() == "from alpha"; }, 20s)) << d->name() << d->log();
    EXPECT_EQ(zeta.karvo({"copy"}, "from zeta\n").status, 0);
    for (auto* d : {&alpha, &Zed}) EXPECT_TRUE(eventually([&] { return d->paste() == "from zeta\n"; }, 20s)) << d->name();

    // An agent write to one named device reaches only that device, which shows the notice.
    EXPECT_EQ(alpha.karvo({"agent", "--write", "on"}).status, 0);
    auto ctl = nlohmann::json::parse(read_file(tmp / "alpha" / "control.json"));
    auto wrote = run({"/usr/bin/curl", "-s", "-H", "authorization: Bearer " + ctl["token"].get<std::string>(), "-H",
                      "content-type: application/json", "-d", R"({"text":"for Zed","device":"Zed"})",
                      "http://127.0.0.1:" + std::to_string(ctl["port"].get<int>()) + "/agent/write"});
    EXPECT_EQ(wrote.out, "sent to Zed");
    EXPECT_TRUE(eventually([&] { return Zed.paste() == "for Zed"; }, 20s));
    auto notice = Zed.status()["last_agent_clip"];
    ASSERT_TRUE(notice.is_string());
    EXPECT_TRUE(std::regex_match(notice.get<std::string>(), std::regex(R"(Agent on alpha wrote to the clipboard at \d\d:\d\d UTC)")))
        << notice;
    EXPECT_EQ(zeta.paste(), "from zeta\n");
    EXPECT_EQ(alpha.paste(), "from zeta\n");

    // Pause stops both directions.
    EXPECT_EQ(Zed.karvo({"pause"}).status, 0);
    EXPECT_EQ(Zed.karvo({"copy", "kept on Zed"}).status, 0);
    EXPECT_EQ(alpha.karvo({"copy", "not for Zed"}).status, 0);
    EXPECT_TRUE(eventually([&] { return zeta.paste() == "not for Zed"; }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Zed.paste(), "kept on Zed");
    EXPECT_EQ(alpha.paste(), "not for Zed");
    EXPECT_EQ(Zed.karvo({"resume"}).status, 0);
}

TEST(AccountE2e, ARemovedDeviceIsSignedOutAndRefused)
{
    TempDir tmp;
    Coord coord(tmp);
    Device keep(tmp, "keep"), gone(tmp, "gone");
    ASSERT_EQ(keep.login(coord).status, 0);
    ASSERT_EQ(gone.login(coord).status, 0);
    EXPECT_TRUE(eventually([&] { return keep.peer_names() == std::vector<std::string>{"gone"}; }, 30s));

    // The console lists devices with their ids; remove "gone".
    auto console = run({"/usr/bin/curl", "-s", coord.url() + "/console"}).out;
    // The id in the remove form of the row that names "gone".
    auto at = console.find("gone");
    auto id_at = console.find("/console/remove/", at);
    ASSERT_NE(id_at, std::string::npos);
    auto id = console.substr(id_at + 16, console.find('"', id_at) - id_at - 16);
    EXPECT_EQ(coord.post("/console/remove/" + id), 303);

    EXPECT_TRUE(eventually([&] { return gone.status()["error"] == "This device was removed. Log in again to sync."; }, 30s));
    EXPECT_EQ(gone.status()["user"], nullptr);
    EXPECT_NE(gone.log().find("this device was removed from the account; signed out"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return keep.peer_names().empty(); }, 30s));
}

TEST(AccountE2e, AnExpiredLinkFailsTheLogin)
{
    TempDir tmp;
    Coord coord(tmp, {"--expire-after", "1"});
    Device d(tmp, "late");
    auto r = d.karvo({"login", "--server", coord.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: sign-in link expired\n");
    EXPECT_EQ(d.status()["error"], "sign-in link expired");
}

TEST(AccountE2e, LogoutWithTheServerDownSignsOutLocally)
{
    TempDir tmp;
    Coord coord(tmp);
    Device d(tmp, "solo");
    ASSERT_EQ(d.login(coord).status, 0);
    EXPECT_TRUE(eventually([&] { return d.status()["user"] == "dev@example.com"; }, 10s));
    coord.stop();
    auto r = d.karvo({"logout"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return d.status()["user"].is_null(); }, 10s));
    EXPECT_TRUE(eventually([&] {
        return d.log().find("WARN karvo::daemon: server logout failed (signed out locally anyway): ") != std::string::npos;
    }, 30s)) << d.log();
    EXPECT_EQ(nlohmann::json::parse(read_file(tmp / "solo" / "state.json"))["token"], nullptr);
}

TEST(AccountE2e, AServerThatNeverAnswersFailsTheRefreshButKeepsThePeers)
{
    TempDir tmp;
    Coord coord(tmp);
    Device a(tmp, "a"), b(tmp, "b");
    ASSERT_EQ(a.login(coord).status, 0);
    ASSERT_EQ(b.login(coord).status, 0);
    EXPECT_TRUE(eventually([&] { return a.peer_names() == std::vector<std::string>{"b"}; }, 30s));
    auto hang = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "content-type: application/json",
                     "-d", R"({"on":true})", coord.url() + "/admin/hang"});
    EXPECT_EQ(hang.out, "204");
    // The next refresh (within 20 s) waits the client's 20 s and fails.
    EXPECT_TRUE(eventually([&] {
        auto e = a.status()["error"];
        return e.is_string() && e.get<std::string>().rfind("coordination server: ", 0) == 0;
    }, 50s)) << a.status().dump();
    // The allow-list and the peer list stay as they were.
    EXPECT_EQ(a.peer_names(), std::vector<std::string>{"b"});
}
