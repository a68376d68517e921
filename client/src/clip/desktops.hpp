// The desktop clipboards of Linux and how one of them is chosen.
#pragma once

#include "base/error.hpp"
#include "clip/clipboard.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace karvo::clip {

// Time budgets and limits of the back-ends that talk to a display server.
namespace transfer {
using namespace std::chrono_literals;
// One transfer (a piece of a text from another program, or of one we serve) that stays silent this
// long is given up.
inline constexpr auto silence = 2s;
// One whole read (markers and text): a frozen owner costs at most this long.
inline constexpr auto read_budget = 5s;
// Texts longer than this are not read at all.
inline constexpr std::size_t max_read_bytes = std::size_t{64} << 20;
}  // namespace transfer

// The wait for a request shared by the back-ends that learn of changes by events: returns a request,
// the close of the queue, or a timeout once `interrupted` is true (checked after each look at the
// queue) or `timeout` has passed. In between, `sleep(until, fd)` waits for events, for the queue's
// descriptor `fd` (-1 when the queue has none: it is then looked at every 20 ms) or for `until`.
// `fd_failure_noted` makes the warning about a missing descriptor appear once.
RecvStatus wait_for_request(Receiver<Set>& requests, Set& out, std::chrono::milliseconds timeout,
                            bool& fd_failure_noted, const std::function<bool()>& interrupted,
                            const std::function<void(std::chrono::steady_clock::time_point until, int fd)>& sleep);

// The X11 clipboard on $DISPLAY (also Xwayland's), reconnecting when the X server comes back.
Result<std::unique_ptr<Desktop>> open_x11();

// The Wayland clipboard on $WAYLAND_DISPLAY through the compositor's data-control protocol,
// reconnecting when the compositor comes back. Fails when the compositor offers no data-control.
Result<std::unique_ptr<Desktop>> open_wayland();

enum class DesktopKind { wayland, x11 };

// Which desktop clipboard to open, from the environment. `forced` is KARVO_CLIPBOARD ("wayland" or
// "x11"; anything else is an error). Unforced: Wayland when `wayland_display` is set (and the
// compositor turns out to offer data-control), else X11.
struct DesktopChoice {
    std::optional<DesktopKind> forced;
};
Result<DesktopChoice> desktop_choice(const char* forced);

}  // namespace karvo::clip
