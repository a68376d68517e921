/*
 * Provides the process helpers the end-to-end tests are built on: a temporary directory removed
 * with its contents, whole-file read and write, run for a program that must finish, and Process
 * for one left running. Both run and Process first build an Exec, which copies the current
 * environment, applies the options' sets and unsets, and lays out the char* arrays execve needs
 * before fork, so nothing has to be built in the child. run pumps stdin, stdout and stderr with
 * poll until both outputs close or the deadline passes; Process sends output to files and is
 * polled through wait.
 */
#include "support/support.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace karvo::test {

TempDir::TempDir()
{
    std::string tmpl = (fs::temp_directory_path() / "karvo-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the new name afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code form keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p)
{
    // A missing file gives an empty string, not an error.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

namespace {

// Arguments and environment (ours with the options' changes) ready for execve, made before fork.
struct Exec {
    Exec(const std::vector<std::string>& argv, const RunOptions& options) : argv_copy(argv)
    {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            // Entries without '=' are dropped.
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : options.env) {
            // nullopt removes the variable, e.g. {"DISPLAY", nullopt} leaves DISPLAY out of the
            // child's environment.
            if (v) env[k] = *v;
            else env.erase(k);
        }
        // The std::map hands the child its environment sorted by name.
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        // These pointers point into env_strings and argv_copy, so those vectors must not change
        // afterwards and the Exec must outlive the execve.
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& a : argv_copy) args.push_back(a.data());
        args.push_back(nullptr);
    }
    std::vector<std::string> argv_copy, env_strings;
    std::vector<char*> envp, args;
};

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC on every end means the child keeps only what dup2 places on 0, 1 and 2.
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    Exec exec(argv, options);
    auto& envp = exec.envp;
    auto& args = exec.args;

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(args[0], args.data(), envp.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::signal(SIGPIPE, SIG_IGN);

    RunResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With no input, stdin is closed at once so the child reads end of file; otherwise it is
    // written without blocking as poll allows.
    if (options.input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // Counts stdout and stderr; the loop ends when both reach end of file, whether or not the
    // child has exited.
    int open_fds = 2;
    bool killed = false;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At the deadline the child is killed and status becomes -1, whatever it would have been.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // in_fd is the last entry so it can be left out of the poll once closed.
        int n = ::poll(fds, in_fd >= 0 ? 3 : 2, static_cast<int>(left.count()));
        // EINTR just loops again with the time left recomputed.
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            // A read of 0 or an error closes that pipe and sets its fd to -1, which poll and the
            // check above then skip.
            if (r > 0) (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            else {
                ::close(fds[i].fd);
                (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
                --open_fds;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // written is the offset reached so far, e.g. after 65536 of 100000 bytes the next
            // write starts at byte 65536.
            ssize_t w = ::write(in_fd, options.input.data() + written, options.input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A failed write (EPIPE returns instead of killing, since SIGPIPE is ignored) or the
            // last byte closes stdin.
            if (w < 0 || written == options.input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out_pipe[0], err_pipe[0]})
        if (fd >= 0) ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // e.g. exit(3) gives 3, and death by SIGTERM gives 128 + 15 = 143.
    result.status = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace karvo::test

#include <thread>

namespace karvo::test {

Process::Process(const std::vector<std::string>& argv, const RunOptions& options, const fs::path& stderr_file,
                 const std::optional<fs::path>& stdout_file)
{
    Exec exec(argv, options);
    auto& envp = exec.envp;
    auto& args = exec.args;
    // Opened in the parent and truncated, so each start replaces the previous log.
    int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int out_fd = stdout_file ? ::open(stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    pid_ = ::fork();
    if (pid_ == 0) {
        // The child's stdin is /dev/null, and so is its stdout when no file is given.
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(err_fd);
    if (out_fd >= 0) ::close(out_fd);
}

void Process::signal(int sig)
{
    // Nothing is sent once the status has been collected, since a reaped PID can belong to another
    // process.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout)
{
    // The status is cached, so waits after the end return it at once.
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        // WNOHANG, polled every 5 ms, so the timeout can be kept instead of blocking.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Process::~Process()
{
    // Only a child not yet reaped is killed and reaped here.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last try after the deadline, so a limit of 0 still checks f once.
    return f();
}

}  // namespace karvo::test
