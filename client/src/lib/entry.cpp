/*
 * Chooses and runs one of the program's modes: the tray, the daemon, the MCP server or a one-shot
 * command. Each path first prepares the console and logging, then resolves the state directory,
 * then drives its coroutine to completion with block_on. report_exit turns the returned Result
 * into a process status.
 */
#include "base/console.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "lib/cli.hpp"
#include "lib/commands.hpp"
#include "lib/host.hpp"
#include "mcp/mcp.hpp"
#include "state/state.hpp"
#include "tray/tray.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace karvo {

namespace {

Result<void> run_daemon(const std::filesystem::path& dir, bool headless)
{
    return block_on<void>([dir, headless]() { return headless_host(dir, headless); });
}

Result<void> run_mcp(const std::filesystem::path& dir)
{
    return block_on<void>([dir]() { return mcp::serve(dir); });
}

}  // namespace

void init_logging()
{
    auto filter = log::Filter::default_filter();
    // A KARVO_LOG value that fails to parse is ignored, and the default filter stays.
    if (const char* spec = std::getenv("KARVO_LOG")) {
        if (auto f = log::Filter::parse(spec)) filter = std::move(*f);
    }
    log::install(std::move(filter));
}

int report_exit(const Result<void>& r)
{
    // On failure the error's full report goes to stderr, and the exit status is 1.
    if (r) return 0;
    auto text = r.error().report();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
}

Result<void> tray_main()
{
    console::prepare();
    init_logging();
    std::optional<std::filesystem::path> choice;
    if (const char* d = std::getenv("KARVO_STATE_DIR")) choice = std::filesystem::path(d);
    KARVO_TRY_ASSIGN(auto dir, state::dir(choice));
    return run_tray(dir);
}

Result<void> cli_main(int argc, char** argv)
{
    console::prepare();
    init_logging();
    auto parsed = parse_cli(console::arguments(argc, argv));
    // When parsing itself ends the run, the parser's prepared text goes out unchanged and the
    // process exits with its status. The state directory is never resolved on this path.
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
        std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(exit->status);
    }
    auto cli = std::get<Cli>(std::move(parsed));
    KARVO_TRY_ASSIGN(auto dir, state::dir(cli.state_dir));
    // Giving no subcommand means the same as `up`, which runs the tray.
    Command command = cli.command ? *cli.command : Command{cmd::Up{}};
    if (std::holds_alternative<cmd::Up>(command)) return run_tray(dir);
    if (auto* d = std::get_if<cmd::Daemon>(&command)) return run_daemon(dir, d->headless);
    if (std::holds_alternative<cmd::Mcp>(command)) return run_mcp(dir);
    return block_on<void>([dir, command]() { return cli_command(dir, command, standard_terminal()); });
}

}  // namespace karvo
