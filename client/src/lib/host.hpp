// Daemon start-up: one daemon per state directory, the control server, the daemon task.
#pragma once

#include "base/channel.hpp"
#include "base/error.hpp"
#include "daemon/daemon.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace karvo {

// Resolves to the daemon's result, or nullopt when the task crashed or was cancelled.
using DaemonTask = OneShotReceiver<Result<void>>;

// Refuses a second daemon for the directory, sets up the clipboard, serves the control API
// (writing "control.json") and spawns the daemon task.
boost::asio::awaitable<Result<DaemonTask>> start(std::filesystem::path dir, bool headless, Sender<daemon::Cmd> cmd_tx,
                                                 Receiver<daemon::Cmd> cmd_rx, daemon::StatusWriter status,
                                                 mesh::Options mesh_options);

// The body of `karvo daemon`: runs until the daemon ends or an interrupt arrives.
boost::asio::awaitable<Result<void>> headless_host(std::filesystem::path dir, bool headless);

// The tray host: the daemon (with the desktop clipboard) on a multi-threaded runtime, the tray app
// on the calling (main) thread. After "quit" it waits a few seconds for the daemon to stop, then
// stops the runtime and returns.
Result<void> run_tray(const std::filesystem::path& dir);

}  // namespace karvo
