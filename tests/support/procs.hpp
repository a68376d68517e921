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

// Debian's Wine loader for 64-bit Windows programs (the `wine` launcher package is not needed).
inline constexpr const char* wine_loader = "/usr/lib/wine/wine64";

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

// A `karvo daemon` with its own state directory `parent/name`, headless unless given a display. It
// asks the server for the account's devices every second, so tests see changes without waiting out
// the usual 20 s. Started at once (and waited for until its control API answers) unless told not to.
struct DaemonLaunch {
    std::vector<std::string> prefix;     // runs it (and every command of it) elsewhere: `ip netns exec NAME`
    std::optional<std::string> display;  // the X display of its desktop clipboard
    bool start = true;
    // The Windows build (karvo.exe), run with Wine in the WINEPREFIX of the environment, instead of
    // the Linux one; it sees the state directory through Wine's Z: drive.
    std::optional<fs::path> windows_exe;
};

class DaemonProc {
public:
    using Env = std::map<std::string, std::optional<std::string>>;
    using Launch = DaemonLaunch;
    DaemonProc(const fs::path& parent, std::string name, Env env = {}, Launch launch = {});
    ~DaemonProc();

    // Starts it and waits until its control API answers.
    void start();
    // Starts it without waiting (a start expected to fail).
    Process& spawn();
    // Interrupts it and returns its exit status (nullopt: it did not end within 10 s).
    std::optional<int> stop();

    RunResult karvo(std::vector<std::string> args, std::string input = {}) const;
    // The status as JSON, straight from the control API (null when it does not answer).
    nlohmann::json status() const;
    std::vector<std::string> peer_names() const;
    std::string paste() const { return karvo({"paste"}).out; }
    // `karvo copy` without starting karvo: straight to the control API; the HTTP status.
    int post_copy(const std::string& text) const;
    // One request to the control API, as given (curl: a status line, then the body).
    struct Answer {
        int status = 0;
        std::string body;
    };
    Answer request(const std::string& method, const std::string& target, const std::string& body = {},
                   const std::optional<std::string>& authorization = std::nullopt,
                   const std::string& content_type = "application/json") const;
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
    RunResult in_place(std::vector<std::string> argv, RunOptions o) const;  // behind the prefix
    // The karvo command line for `args` on this state directory, behind the prefix.
    std::vector<std::string> command(std::vector<std::string> args) const;

    fs::path dir_;
    std::string name_;
    Env env_;
    Launch launch_;
    std::unique_ptr<Process> proc_, login_;
};

}  // namespace karvo::test
