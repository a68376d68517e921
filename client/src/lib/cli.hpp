// The command line of `karvo`, and the two entry functions.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace karvo {

enum class Toggle { on, off };

namespace cmd {
struct Up {};
struct Daemon {
    bool headless = false;
};
struct Login {
    std::optional<std::string> server;
};
struct Logout {};
struct Status {};
struct Copy {
    std::optional<std::string> text;
};
struct Paste {};
struct Mcp {};
struct Agent {
    std::optional<Toggle> read;
    std::optional<Toggle> write;
};
struct Pause {};
struct Resume {};
}  // namespace cmd

using Command = std::variant<cmd::Up, cmd::Daemon, cmd::Login, cmd::Logout, cmd::Status, cmd::Copy, cmd::Paste,
                             cmd::Mcp, cmd::Agent, cmd::Pause, cmd::Resume>;

struct Cli {
    std::optional<std::filesystem::path> state_dir;
    std::optional<Command> command;
};

// What the parser decided: a command line to run, or an exit with text for stdout or stderr
// (help and version: status 0 on stdout; a usage error: status 2 on stderr).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args);

// The entries of the two executables. Both install logging first.
Result<void> cli_main(int argc, char** argv);
Result<void> tray_main();

// Installs the log filter from KARVO_LOG when it is set and parses, else "karvo=info,warn".
void init_logging();

// Prints "Error: ..." with its causes on stderr and gives the exit status (0 or 1).
int report_exit(const Result<void>& r);

}  // namespace karvo
