// The sign-in task: a link from the coordination server, shown (and opened on a desktop), then
// polled every 2 seconds until the user finishes, for at most 15 minutes.
#pragma once

#include "base/channel.hpp"
#include "base/error.hpp"
#include "daemon/browser.hpp"
#include "daemon/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace karvo::daemon {

namespace asio = boost::asio;

struct LoginEvent {
    enum class Kind { link, token, failed };
    Kind kind;
    std::string text;
    friend bool operator==(const LoginEvent&, const LoginEvent&) = default;
};

inline constexpr std::size_t login_event_capacity = 4;
inline constexpr std::chrono::seconds login_poll_interval{2};
inline constexpr std::chrono::seconds login_deadline{900};

// The two server calls the task makes (the coordination-server client, or a test's own).
struct SignInCalls {
    struct Started {
        std::string url;
        std::string poll;
    };
    struct Polled {
        enum class State { pending, expired, done };
        State state = State::pending;
        std::string token;
    };
    std::function<asio::awaitable<Result<Started>>()> start;
    std::function<asio::awaitable<Result<Polled>>(std::string poll)> poll;
};

// Runs one sign-in to its end: Token or Failed (or until aborted). `open_link` is used only when
// `open_browser` is set.
asio::awaitable<void> login(SignInCalls calls, bool open_browser, LinkOpener open_link, Sender<LoginEvent> events,
                            Clock clock);

}  // namespace karvo::daemon
