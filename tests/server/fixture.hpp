// A real karvo-server process and real headless daemons for the server's tests.
#pragma once

#include "support/support.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace karvo::test {

// A running `karvo-server serve` on a SQLite file in `dir` (or the given database).
class ServerProc {
public:
    ServerProc(const fs::path& dir, std::vector<std::string> extra = {}, std::string db = {});
    void stop();
    const std::string& url() const { return url_; }  // the first line it printed: the address devices use
    const std::string& db() const { return db_; }
    int pid() const { return proc_->pid(); }
    std::string log() const;
    // The first-run setup link the server printed (empty when none).
    std::string setup_link() const;
    // `karvo-server --db DB args...`
    RunResult admin(std::vector<std::string> args) const;

private:
    fs::path dir_;
    std::string db_, url_;
    std::unique_ptr<Process> proc_;
};

// A headless daemon with its own state directory.
class DaemonProc {
public:
    DaemonProc(const fs::path& dir, std::string name, std::map<std::string, std::optional<std::string>> env = {});
    ~DaemonProc();
    RunResult karvo(std::vector<std::string> args, std::string input = {}) const;
    nlohmann::json status() const;
    std::vector<std::string> peer_names() const;
    std::string log() const;
    const std::string& name() const { return name_; }

    // Starts `karvo login --server URL` and returns its sign-in link once printed; `finish_login`
    // waits for the command to end.
    std::string start_login(const std::string& server_url);
    RunResult finish_login();

private:
    fs::path dir_;
    std::string name_;
    std::map<std::string, std::optional<std::string>> env_;
    std::unique_ptr<Process> proc_, login_;
};

}  // namespace karvo::test
