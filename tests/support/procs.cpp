/*
 * Drives the real server and daemon binaries as child processes for end-to-end tests. ServerProc
 * starts serve on a port of the server's choosing, waits for its first output line and keeps it as
 * the URL; admin runs the same binary on the same database. DaemonProc builds every command line
 * through command, so the launch prefix and the Wine choice apply to the daemon and to each
 * one-off karvo call alike. It talks to the running daemon's control API with curl, using the port
 * and token from control.json in its state directory. Login is split into start_login and
 * finish_login so a test can act between the link appearing and the command ending.
 */
#include "support/procs.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>

namespace karvo::test {

using namespace std::chrono_literals;

ServerProc::ServerProc(const fs::path& dir, std::vector<std::string> extra, std::string db,
                       std::vector<std::string> prefix)
    : dir_(dir), db_(std::move(db))
{
    fs::create_directories(dir_);
    // With no database given, the file lives in the test's directory, e.g. DIR/server.db.
    if (db_.empty()) db_ = (dir_ / "server.db").string();
    auto argv = std::move(prefix);
    // Port 0 leaves the choice to the server; the address it ends up on is learned from its
    // output.
    argv.insert(argv.end(), {KARVO_SERVER_BIN, "--db", db_, "serve", "--port", "0"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunOptions o;
    o.env["KARVO_LOG"] = "karvo=debug,warn";
    proc_ = std::make_unique<Process>(argv, o, dir_ / "server.log", dir_ / "server.out");
    // The first stdout line is the URL; waiting for a newline means that line is complete before
    // it is cut out below.
    EXPECT_TRUE(eventually([&] { return read_file(dir_ / "server.out").find('\n') != std::string::npos; }, 20s))
        << log();
    auto out = read_file(dir_ / "server.out");
    // If no newline came, find gives npos and substr takes the whole output, possibly empty.
    url_ = out.substr(0, out.find('\n'));
}

ServerProc::~ServerProc()
{
    // Resumes a server frozen by hang before proc_'s destructor kills and reaps it.
    if (hung_) proc_->signal(SIGCONT);
}

void ServerProc::stop()
{
    // SIGKILL, so stopping does not depend on the server handling signals; the wait reaps it and
    // records the status.
    proc_->signal(SIGKILL);
    proc_->wait(5s);
}

void ServerProc::hang()
{
    proc_->signal(SIGSTOP);
    // Remembered so the destructor resumes it.
    hung_ = true;
}

std::string ServerProc::log() const { return read_file(dir_ / "server.log"); }

std::string ServerProc::setup_link() const
{
    std::smatch m;
    auto text = log();
    // Matches a run of non-space characters ending in /setup/ and 64 lowercase hex digits; the
    // first such link in the log wins.
    static const std::regex link(R"((\S+/setup/[0-9a-f]{64}))");
    return std::regex_search(text, m, link) ? m[1].str() : std::string();
}

RunResult ServerProc::admin(std::vector<std::string> args) const
{
    // Runs on the same database file as the serving process, without the prefix.
    args.insert(args.begin(), {KARVO_SERVER_BIN, "--db", db_});
    return run(args);
}

bool ServerProc::approve(const std::string& link, const std::string& user) const
{
    auto r = admin({"pending", "approve", link, "--user", user});
    // A failing approval also fails the current test, with the command's output attached.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0;
}

bool ServerProc::remove_device(const std::string& name) const
{
    // `devices list` prints one device a line, its ID first.
    auto list = admin({"devices", "list"});
    std::istringstream lines(list.out);
    // Every word after the ID is compared with name exactly, so the first line holding name as a
    // whole word is the device removed.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id, word;
        words >> id;
        while (words >> word)
            if (word == name) return admin({"devices", "remove", id}).status == 0;
    }
    // No line matched, which also fails the test, showing the full listing.
    ADD_FAILURE() << "no device " << name << " in\n" << list.out;
    return false;
}

DaemonProc::DaemonProc(const fs::path& parent, std::string name, Env env, Launch launch)
    : dir_(parent / name), name_(std::move(name)), env_(std::move(env)), launch_(std::move(launch))
{
    fs::create_directories(dir_);
    // Without start, the test calls start or spawn itself later.
    if (launch_.start) start();
}

DaemonProc::~DaemonProc()
{
    // The login command goes first, killed by its Process destructor; then a running daemon is
    // interrupted and awaited.
    login_.reset();
    if (proc_) stop();
}

Process& DaemonProc::spawn()
{
    RunOptions o;
    o.env = env_;
    o.env["KARVO_DEVICE_NAME"] = name_;
    // Values the test put in env win; these defaults apply only when absent.
    if (!o.env.contains("KARVO_LOG")) o.env["KARVO_LOG"] = "karvo=debug,warn";
    if (!o.env.contains("KARVO_REFRESH_INTERVAL")) o.env["KARVO_REFRESH_INTERVAL"] = "1";
    auto argv = command({"daemon"});
    // With a display the daemon gets that X display; without one it is passed --headless.
    if (launch_.display)
        o.env["DISPLAY"] = *launch_.display;
    else
        argv.push_back("--headless");
    proc_ = std::make_unique<Process>(argv, o, dir_ / "daemon.log");
    return *proc_;
}

void DaemonProc::start()
{
    spawn();
    // Done when the daemon has already exited or `karvo status` succeeds; the check below fails
    // the test if it was the exit.
    EXPECT_TRUE(eventually([&] { return proc_->wait(0ms) || karvo({"status"}).status == 0; }, 20s)) << log();
    EXPECT_FALSE(proc_->wait(0ms)) << log();
}

std::optional<int> DaemonProc::stop()
{
    if (!proc_) return std::nullopt;
    // SIGINT lets the daemon end by itself; proc_ is reset even after a 10 s timeout, and its
    // Process destructor then kills it.
    proc_->signal(SIGINT);
    auto status = proc_->wait(10s);
    proc_.reset();
    return status;
}

std::vector<std::string> DaemonProc::command(std::vector<std::string> args) const
{
    auto argv = launch_.prefix;
    if (launch_.windows_exe)
        argv.insert(argv.end(), {wine_loader, launch_.windows_exe->string(), "--state-dir", "Z:" + dir_.string()});
    else
        argv.insert(argv.end(), {KARVO_BIN, "--state-dir", dir_.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult DaemonProc::in_place(std::vector<std::string> argv, RunOptions o) const
{
    // Only the prefix is added; argv otherwise runs as given, e.g. curl inside the daemon's
    // network namespace.
    argv.insert(argv.begin(), launch_.prefix.begin(), launch_.prefix.end());
    return run(argv, o);
}

RunResult DaemonProc::karvo(std::vector<std::string> args, std::string input) const
{
    RunOptions o;
    o.env = env_;
    // nullopt removes KARVO_LOG from the child's environment, whatever env_ or this process has.
    o.env["KARVO_LOG"] = std::nullopt;
    o.input = std::move(input);
    o.timeout = 60s;
    return run(command(std::move(args)), o);
}

DaemonProc::Answer DaemonProc::request(const std::string& method, const std::string& target, const std::string& body,
                                       const std::optional<std::string>& authorization,
                                       const std::string& content_type) const
{
    // Parsed without throwing: a missing or half-written file gives a discarded value, which the
    // check below turns into an empty Answer with status 0.
    auto ctl = nlohmann::json::parse(read_file(dir_ / "control.json"), nullptr, false);
    if (!ctl.is_object() || !ctl["port"].is_number() || !ctl["token"].is_string()) return {};
    // An explicit authorization, even an empty one, replaces the daemon's bearer token.
    auto auth = authorization.value_or("Bearer " + ctl["token"].get<std::string>());
    // -w appends a newline and the HTTP code after the body, e.g. body {} gives "{}\n200", split
    // again at the end.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-X", method, "-w", "\n%{http_code}"};
    // ("name;" sends the header with an empty value; "name:" leaves out curl's own.)
    argv.insert(argv.end(), {"-H", auth.empty() ? "authorization;" : "authorization: " + auth});
    if (method != "GET") {
        argv.insert(argv.end(), {"--data-binary", "@-"});
        // An empty content_type or body sends "content-type:", so curl adds no header of its own.
        bool typed = !content_type.empty() && !body.empty();
        argv.insert(argv.end(), {"-H", typed ? "content-type: " + content_type : "content-type:"});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(ctl["port"].get<int>()) + target);
    RunOptions o;
    o.input = body;
    auto r = in_place(argv, o);
    auto cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {};
    // The code is the text after the last newline; curl prints 000 when it cannot connect, which
    // atoi turns into 0.
    return {std::atoi(r.out.c_str() + cut + 1), r.out.substr(0, cut)};
}

nlohmann::json DaemonProc::status() const
{
    auto a = request("GET", "/status");
    // Parsed without throwing, so an empty or broken body yields a non-object that callers test
    // for, as peer_names does.
    return nlohmann::json::parse(a.body, nullptr, false);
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
    // An empty content_type means no content-type header is sent.
    return request("POST", "/copy", text, std::nullopt, "").status;
}

std::string DaemonProc::log() const { return read_file(dir_ / "daemon.log"); }

std::string DaemonProc::start_login(const std::string& server_url)
{
    RunOptions o;
    o.env = env_;
    o.timeout = 120s;
    // Removing the old output keeps the search below from matching a link of an earlier login.
    fs::remove(dir_ / "login.out");
    auto argv = command({"login", "--server", server_url});
    login_ = std::make_unique<Process>(argv, o, dir_ / "login.err", dir_ / "login.out");
    std::smatch m;
    std::string out;
    // The link must stand on a line of its own, indented four spaces, with a 64-hex-digit token
    // after /signin/.
    static const std::regex link(R"(\n    (https?://\S+/signin/[0-9a-f]{64})\n)");
    bool found = eventually(
        [&] {
            out = read_file(dir_ / "login.out");
            return std::regex_search(out, m, link);
        },
        20s);
    EXPECT_TRUE(found) << out << read_file(dir_ / "login.err") << log();
    return found ? m[1].str() : std::string();
}

RunResult DaemonProc::finish_login()
{
    // Needs start_login first; -1 when the command did not end within 60 s.
    auto status = login_->wait(60s);
    return RunResult{status.value_or(-1), read_file(dir_ / "login.out"), read_file(dir_ / "login.err")};
}

RunResult DaemonProc::login(const ServerProc& server, const std::string& user)
{
    auto link = start_login(server.url());
    // Without a link no approval is tried, and finish_login just waits for the command.
    if (!link.empty()) server.approve(link, user);
    return finish_login();
}

}  // namespace karvo::test
