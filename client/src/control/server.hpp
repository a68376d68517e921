// The daemon's control API on 127.0.0.1, guarded by the token of "control.json".
#pragma once

#include "base/error.hpp"
#include "clip/clipboard.hpp"
#include "daemon/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <memory>
#include <string>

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
// The HTTP layer's own limit: a clip of clip_limit bytes written as a JSON string with every byte
// escaped (\u00XX, six bytes each) must still reach the "clip too large" rule.
inline constexpr std::size_t body_limit = 6 * clip_limit + 4096;

// Binds 127.0.0.1 on a free port, draws the token, writes "control.json" and starts serving.
asio::awaitable<Result<void>> serve(std::filesystem::path dir, clip::Clipboard clipboard, Sender<daemon::Cmd> cmd,
                                    daemon::StatusReader status, std::shared_ptr<daemon::History> history);

// Whether the request carries "authorization: Bearer {token}" exactly (compared in constant time).
bool authorized(const Ctl& ctl, const http::request<http::string_body>& req);

// One request through the route table (exposed for tests that need no socket).
asio::awaitable<http::response<http::string_body>> handle(std::shared_ptr<Ctl> ctl, http::request<http::string_body> req);

}  // namespace karvo::control
