// The tray app: the daemon's desktop face. Its menu, tooltip and picture are built from the latest
// Status; every action goes to the daemon as a Cmd or opens a page in the browser.
#pragma once

#include "base/channel.hpp"
#include "base/error.hpp"
#include "daemon/browser.hpp"
#include "daemon/status.hpp"
#include "tray/platform.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string>
#include <variant>

namespace karvo::tray {

// The context menu for one status.
Menu menu(const daemon::Status& status);

// What the icon's tooltip says once a status has arrived; before that it is `first_tooltip`.
std::string tooltip(const daemon::Status& status);
inline constexpr const char* first_tooltip = "karvo";

// The 32 × 32 icon: coloured while syncing (`active`), grey otherwise.
Picture icon(bool active);

// The custom events of the tray's event loop.
struct StatusChanged {
    daemon::Status status;
};
struct MenuClicked {
    std::string id;
};
using UserEvent = std::variant<StatusChanged, MenuClicked>;

// Runs the tray's event loop on `platform` until the user quits: shows the icon, follows the status
// through a watcher task spawned on `runtime`, and turns clicks into commands or opened links.
// Returns the loop's exit code (0 after "quit").
int event_loop(Platform& platform, boost::asio::any_io_executor runtime, Sender<daemon::Cmd> cmds,
               daemon::StatusReader status, daemon::LinkOpener open_link);

// The tray app on this platform's tray, with links opened in the default browser, until the user
// quits (success) or the platform's event loop cannot be set up or fails (an error).
Result<void> run(boost::asio::any_io_executor runtime, Sender<daemon::Cmd> cmds, daemon::StatusReader status);


}  // namespace karvo::tray
