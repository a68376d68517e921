// The daemon: the sync loop that owns the device's live state, and its task wrapper.
#pragma once

#include "base/channel.hpp"
#include "base/error.hpp"
#include "clip/clipboard.hpp"
#include "daemon/account.hpp"
#include "daemon/browser.hpp"
#include "daemon/clock.hpp"
#include "daemon/status.hpp"
#include "mesh/mesh.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace karvo::daemon {

namespace asio = boost::asio;

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

struct LoopInputs {
    std::filesystem::path dir;
    bool headless = false;
    clip::Clipboard clipboard;
    Receiver<std::string> local;  // texts the user copied here
    std::shared_ptr<History> history;
    Receiver<Cmd> cmds;
    std::shared_ptr<StatusWriter> status;
    mesh::Options mesh_options;  // endpoint settings (tests pin loopback, shorter dial limits)
    std::chrono::milliseconds refresh_interval{20000};
    AccountCalls account = AccountCalls::server();
    // The clock of the loop's own timers and of the sign-in task (tests move it by hand).
    Clock clock = Clock::real();
    // The wall clock of clip time stamps (tests move it).
    std::function<std::uint64_t()> wall_ms = now_ms;
    LinkOpener open_link = open_in_browser;
    // Where the mesh's tasks run; the loop itself (and its sign-in task) runs on a strand of it.
    std::optional<asio::any_io_executor> pool;
};

// The sync loop: runs until `Quit` (or every command sender is gone), or fails on a fatal error.
asio::awaitable<Result<void>> run_inner(LoopInputs in);

// The daemon task: the loop, and on failure the ERROR event "karvo stopped: {error}" and the same
// text in Status.error.
asio::awaitable<Result<void>> run(LoopInputs in);

inline constexpr std::size_t agent_writes_per_minute = 10;

// How far ahead of this device's clock a received clip may be dated before it counts as made now.
inline constexpr std::uint64_t max_clock_lead_ms = 5 * 60 * 1000;

// The time stamp last-writer-wins uses for a clip dated `created_at` received at `now`.
constexpr std::uint64_t trusted_time(std::uint64_t created_at, std::uint64_t now)
{
    return created_at > now + max_clock_lead_ms ? now : created_at;
}

// How soon a failed save of "state.json" is tried again.
inline constexpr std::chrono::seconds save_retry_interval{5};

// Empty when `address` can be a coordination server (an http:// or https:// address with a host);
// otherwise what is wrong with it, for the user.
std::string check_server_address(std::string_view address);

// "HH:MM UTC" for a time in ms since the epoch.
std::string clock(std::uint64_t ms);

// A new clip id: 12 random bytes as 24 lower-case hex digits.
std::string new_clip_id();

// An Ed25519 public key from 64 hex digits; nullopt for anything else (including invalid points).
std::optional<PublicKey> parse_key(std::string_view text);

// The text as a double-quoted string with backslash escapes, as in "no device named \"x\"".
std::string debug_quoted(std::string_view text);

}  // namespace karvo::daemon
