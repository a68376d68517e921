#include "support/procs.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>

namespace karvo::test {

using namespace std::chrono_literals;

ServerProc::ServerProc(const fs::path& dir, std::vector<std::string> extra, std::string db, std::vector<std::string> prefix)
    : dir_(dir), db_(std::move(db))
{
    fs::create_directories(dir_);
    if (db_.empty()) db_ = (dir_ / "server.db").string();
    auto argv = std::move(prefix);
    argv.insert(argv.end(), {KARVO_SERVER_BIN, "--db", db_, "serve", "--port", "0"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunOptions o;
    o.env["KARVO_LOG"] = "karvo=debug,warn";
    proc_ = std::make_unique<Process>(argv, o, dir_ / "server.log", dir_ / "server.out");
    EXPECT_TRUE(eventually([&] { return read_file(dir_ / "server.out").find('\n') != std::string::npos; }, 20s)) << log();
    auto out = read_file(dir_ / "server.out");
    url_ = out.substr(0, out.find('\n'));
}

ServerProc::~ServerProc()
{
    if (hung_) proc_->signal(SIGCONT);
}

void ServerProc::stop()
{
    proc_->signal(SIGKILL);
    proc_->wait(5s);
}

void ServerProc::hang()
{
    proc_->signal(SIGSTOP);
    hung_ = true;
}

std::string ServerProc::log() const { return read_file(dir_ / "server.log"); }

std::string ServerProc::setup_link() const
{
    std::smatch m;
    auto text = log();
    static const std::regex link(R"((\S+/setup/[0-9a-f]{64}))");
    return std::regex_search(text, m, link) ? m[1].str() : std::string();
}

RunResult ServerProc::admin(std::vector<std::string> args) const
{
    args.insert(args.begin(), {KARVO_SERVER_BIN, "--db", db_});
    return run(args);
}

bool ServerProc::approve(const std::string& link, const std::string& user) const
{
    auto r = admin({"pending", "approve", link, "--user", user});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0;
}

bool ServerProc::remove_device(const std::string& name) const
{
    // `devices list` prints one device a line, its ID first.
    auto list = admin({"devices", "list"});
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id, word;
        words >> id;
        while (words >> word)
            if (word == name) return admin({"devices", "remove", id}).status == 0;
    }
    ADD_FAILURE() << "no device " << name << " in\n" << list.out;
    return false;
}

DaemonProc::DaemonProc(const fs::path& parent, std::string name, std::map<std::string, std::optional<std::string>> env)
    : dir_(parent / name), name_(std::move(name)), env_(std::move(env))
{
    fs::create_directories(dir_);
    RunOptions o;
    o.env = env_;
    o.env["KARVO_STATE_DIR"] = dir_.string();
    o.env["KARVO_DEVICE_NAME"] = name_;
    o.env["KARVO_LOG"] = "karvo=debug,warn";
    if (!o.env.contains("KARVO_REFRESH_INTERVAL")) o.env["KARVO_REFRESH_INTERVAL"] = "1";
    proc_ = std::make_unique<Process>(std::vector<std::string>{KARVO_BIN, "daemon", "--headless"}, o, dir_ / "daemon.log");
    EXPECT_TRUE(eventually([&] { return karvo({"status"}).status == 0; }, 20s)) << log();
}

DaemonProc::~DaemonProc()
{
    login_.reset();
    proc_->signal(SIGINT);
    proc_->wait(10s);
}

RunResult DaemonProc::karvo(std::vector<std::string> args, std::string input) const
{
    args.insert(args.begin(), {KARVO_BIN, "--state-dir", dir_.string()});
    RunOptions o;
    o.env = env_;
    o.input = std::move(input);
    o.timeout = 60s;
    return run(args, o);
}

nlohmann::json DaemonProc::status() const
{
    auto ctl = nlohmann::json::parse(read_file(dir_ / "control.json"));
    auto curl = run({"/usr/bin/curl", "-s", "-H", "authorization: Bearer " + ctl["token"].get<std::string>(),
                     "http://127.0.0.1:" + std::to_string(ctl["port"].get<int>()) + "/status"});
    return nlohmann::json::parse(curl.out, nullptr, false);
}

std::vector<std::string> DaemonProc::peer_names() const
{
    std::vector<std::string> names;
    auto st = status();
    if (st.is_object() && st["peers"].is_array())
        for (const auto& p : st["peers"]) names.push_back(p["name"]);
    return names;
}

int DaemonProc::post_copy(const std::string& text) const
{
    auto ctl = nlohmann::json::parse(read_file(dir_ / "control.json"));
    auto r = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                  "authorization: Bearer " + ctl["token"].get<std::string>(), "--data-binary", text,
                  "http://127.0.0.1:" + std::to_string(ctl["port"].get<int>()) + "/copy"});
    return r.out.empty() ? 0 : std::stoi(r.out);
}

std::string DaemonProc::log() const { return read_file(dir_ / "daemon.log"); }

std::string DaemonProc::start_login(const std::string& server_url)
{
    RunOptions o;
    o.env = env_;
    o.timeout = 120s;
    fs::remove(dir_ / "login.out");
    login_ = std::make_unique<Process>(std::vector<std::string>{KARVO_BIN, "--state-dir", dir_.string(), "login", "--server", server_url},
                                       o, dir_ / "login.err", dir_ / "login.out");
    std::smatch m;
    std::string out;
    static const std::regex link(R"(\n    (https?://\S+/signin/[0-9a-f]{64})\n)");
    bool found = eventually([&] {
        out = read_file(dir_ / "login.out");
        return std::regex_search(out, m, link);
    }, 20s);
    EXPECT_TRUE(found) << out << read_file(dir_ / "login.err") << log();
    return found ? m[1].str() : std::string();
}

RunResult DaemonProc::finish_login()
{
    auto status = login_->wait(60s);
    return RunResult{status.value_or(-1), read_file(dir_ / "login.out"), read_file(dir_ / "login.err")};
}

RunResult DaemonProc::login(const ServerProc& server, const std::string& user)
{
    auto link = start_login(server.url());
    if (!link.empty()) server.approve(link, user);
    return finish_login();
}

}  // namespace karvo::test
