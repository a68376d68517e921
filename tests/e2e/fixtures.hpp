// Real daemons and the stand-in coordination server for the end-to-end tests.
#pragma once

#include "support/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace karvo::test {

using namespace std::chrono_literals;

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

// A `karvo daemon --headless` of its own state directory under `tmp`, asking the server for the
// account's devices every second (so tests see changes without waiting out the usual 20 s).
class Device {
public:
    Device(const TempDir& tmp, std::string name) : dir_(tmp / name), name_(std::move(name))
    {
        fs::create_directories(dir_);
        RunOptions o;
        o.env["KARVO_STATE_DIR"] = dir_.string();
        o.env["KARVO_DEVICE_NAME"] = name_;
        o.env["KARVO_LOG"] = "karvo=debug,warn";
        o.env["KARVO_REFRESH_INTERVAL"] = "1";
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
    // `karvo copy` without starting karvo: straight to the control API.
    int post_copy(const std::string& text) const
    {
        auto ctl = nlohmann::json::parse(read_file(dir_ / "control.json"));
        auto r = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                      "authorization: Bearer " + ctl["token"].get<std::string>(), "--data-binary", text,
                      "http://127.0.0.1:" + std::to_string(ctl["port"].get<int>()) + "/copy"});
        return r.out.empty() ? 0 : std::stoi(r.out);
    }
    std::string log() const { return read_file(dir_ / "daemon.log"); }
    const std::string& name() const { return name_; }
    const fs::path& dir() const { return dir_; }
    Process& proc() { return *proc_; }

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


}  // namespace karvo::test
