// The real programs as the end-to-end tests drive them: a karvo-server and headless karvo daemons.
// Every test that uses them runs in a network namespace of its own (see each suite's main).
#pragma once

#include "support/support.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace karvo::test {

// A running `karvo-server serve` on a SQLite file in `dir` (or the given database); `prefix` starts
// it elsewhere (e.g. `ip netns exec NAME`).
class ServerProc {
public:
    ServerProc(const fs::path& dir, std::vector<std::string> extra = {}, std::string db = {},
               std::vector<std::string> prefix = {});
    ~ServerProc();
    void stop();
    // Stops answering (SIGSTOP): connections are still accepted by the kernel, and nothing comes back.
    void hang();
    const std::string& url() const { return url_; }  // the first line it printed: the address devices use
    const std::string& db() const { return db_; }
    int pid() const { return proc_->pid(); }
    std::string log() const;
    // The first-run setup link the server printed (empty when none).
    std::string setup_link() const;
    // `karvo-server --db DB args...`
    RunResult admin(std::vector<std::string> args) const;
    // Approves a sign-in link for `user` through the admin command line; whether it worked.
    bool approve(const std::string& link, const std::string& user) const;
    // Removes the device of that name through the admin command line; whether it worked.
    bool remove_device(const std::string& name) const;

private:
    fs::path dir_;
    std::string db_, url_;
    std::unique_ptr<Process> proc_;
    bool hung_ = false;
};

// A `karvo daemon --headless` with its own state directory `parent/name`. It asks the server for the
// account's devices every second, so tests see changes without waiting out the usual 20 s.
class DaemonProc {
public:
    DaemonProc(const fs::path& parent, std::string name, std::map<std::string, std::optional<std::string>> env = {});
    ~DaemonProc();
    RunResult karvo(std::vector<std::string> args, std::string input = {}) const;
    // The status as JSON, straight from the control API (null when it does not answer).
    nlohmann::json status() const;
    std::vector<std::string> peer_names() const;
    std::string paste() const { return karvo({"paste"}).out; }
    // `karvo copy` without starting karvo: straight to the control API; the HTTP status.
    int post_copy(const std::string& text) const;
    std::string log() const;
    const std::string& name() const { return name_; }
    const fs::path& dir() const { return dir_; }
    Process& proc() { return *proc_; }

    // Starts `karvo login --server URL` and returns its sign-in link once printed; `finish_login`
    // waits for the command to end.
    std::string start_login(const std::string& server_url);
    RunResult finish_login();
    // The whole sign-in, approved for `user` through the server's admin command line.
    RunResult login(const ServerProc& server, const std::string& user = "dev@example.com");

private:
    fs::path dir_;
    std::string name_;
    std::map<std::string, std::optional<std::string>> env_;
    std::unique_ptr<Process> proc_, login_;
};

}  // namespace karvo::test
