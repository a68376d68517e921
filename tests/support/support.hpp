// Test helpers: temporary directories and real child processes with a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace karvo::test {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& bytes);

struct RunResult {
    int status = -1;  // exit status, or -1 when killed at the deadline
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;                                  // written to stdin, then closed
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt) on top of ours
    std::chrono::milliseconds timeout{30000};
};

// Runs a program to its end (killed by PID at the deadline) and collects its output.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace karvo::test

namespace karvo::test {

// A program running in the background, killed by PID when the object goes.
class Process {
public:
    // Standard error (and standard output, when a file is given) go to files.
    Process(const std::vector<std::string>& argv, const RunOptions& options, const fs::path& stderr_file,
            const std::optional<fs::path>& stdout_file = std::nullopt);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    void signal(int sig);
    // The exit status once it ends within `timeout` (128 + signal when killed by one).
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    std::optional<int> status_;
};

// Polls `f` until it is true or the deadline passes.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace karvo::test
