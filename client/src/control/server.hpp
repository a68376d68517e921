// The daemon's control API on 127.0.0.1, guarded by the token of "control.json".
#pragma once

#include "base/error.hpp"
#include "clip/clipboard.hpp"
#include "daemon/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace karvo::control {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// What every request handler shares.
struct Ctl {
    std::string token;  // 48 lower-case hex digits
    clip::Clipboard clip;
    Sender<daemon::Cmd> cmd;
    std::shared_ptr<daemon::StatusReader> status;
    std::shared_ptr<daemon::History> history;
};

inline constexpr std::size_t clip_limit = 262144;
// The largest body a route takes: a clip of clip_limit bytes written as a JSON string with every
// byte escaped (\u00XX, six bytes each) must still reach the "clip too large" rule.
inline constexpr std::size_t body_limit = 6 * clip_limit + 4096;
// The body of the other JSON routes (a sign-in server address, a few flags).
inline constexpr std::size_t small_body_limit = 64 * 1024;
// A request's head: the request line and every header field.
inline constexpr std::size_t header_limit = 16 * 1024;

// How the server protects itself from clients that never finish, or that come in thousands.
struct Options {
    // Connections at once. When all are taken, a new one replaces the oldest that is only waiting
    // for a request head; when none waits, the new one is closed.
    std::size_t max_connections = 128;
    // From the connection's start (or the end of its last answer) to the end of the request head.
    std::chrono::milliseconds header_time{5000};
    // For the body, once the head was accepted.
    std::chrono::milliseconds body_time{10000};
    // For writing an answer.
    std::chrono::milliseconds write_time{10000};
};

// The connection cap for this process: an eighth of its descriptor limit, between 16 and 256.
std::size_t default_max_connections();

// A running control server; `stop` ends it. Dropping the handle leaves it running until the runtime
// ends.
class Server {
public:
    struct State;
    Server() = default;  // none
    explicit Server(std::shared_ptr<State> s) : s_(std::move(s)) {}

    std::uint16_t port() const;
    // Connections now open (for tests and the status of the server itself).
    std::size_t connections() const;

    // Closes the listener, cancels every connection and waits until they have ended, at most
    // `limit`; false when some were still running then.
    asio::awaitable<bool> stop(std::chrono::steady_clock::duration limit);

private:
    std::shared_ptr<State> s_;
};

// Binds 127.0.0.1 on a free port, draws the token, writes "control.json" and starts serving.
asio::awaitable<Result<Server>> start(std::filesystem::path dir, clip::Clipboard clipboard, Sender<daemon::Cmd> cmd,
                                      daemon::StatusReader status, std::shared_ptr<daemon::History> history,
                                      Options options);

// The same with the default options; the server then runs until the runtime ends.
asio::awaitable<Result<void>> serve(std::filesystem::path dir, clip::Clipboard clipboard, Sender<daemon::Cmd> cmd,
                                    daemon::StatusReader status, std::shared_ptr<daemon::History> history);

// Whether the request carries "authorization: Bearer {token}" exactly (compared in constant time).
bool authorized(const Ctl& ctl, const http::fields& head);

// What the server decides from a request's head alone, before any byte of the body is read: the
// route (404, 405), the token (401), and the most body the route takes (413 when the declared
// length is larger). `rejection` is set when the request ends there.
struct Admission {
    std::optional<http::response<http::string_body>> rejection;
    std::uint64_t body_limit = 0;
    std::string_view too_large;  // the 413 text when the body turns out longer than body_limit
};
Admission admit(const Ctl& ctl, const http::request_header<>& head, std::optional<std::uint64_t> content_length);

// One whole request: admission, then the route's handler (exposed for tests that need no socket).
asio::awaitable<http::response<http::string_body>> handle(std::shared_ptr<Ctl> ctl, http::request<http::string_body> req);

}  // namespace karvo::control
