// The short-lived terminal commands that talk to the running daemon.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "lib/cli.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace karvo {

// Where a terminal command writes and reads; replaced in tests.
struct Terminal {
    std::function<void(std::string_view)> print;
    std::function<Result<std::string>()> read_stdin;
    std::chrono::milliseconds login_poll{2000};
};
Terminal standard_terminal();

boost::asio::awaitable<Result<void>> cli_command(std::filesystem::path dir, Command command, Terminal term);

// The lines of `karvo status` for a status answer.
std::string format_status(const json::Value& status);

// The two lines of `karvo agent`.
std::string format_agent(bool read, bool write);

}  // namespace karvo
