// The client of the daemon's loopback control API.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace karvo::control {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// How long a call waits for the daemon. A daemon that is stuck, or a port held by something that
// never answers, ends the call with an error that says what was awaited.
struct Limits {
    std::chrono::milliseconds connect{5000};  // for the connection
    std::chrono::milliseconds answer{15000};  // from sending the request to the end of the answer
    // The same for a sign-in, where the daemon first asks the coordination server.
    std::chrono::milliseconds login_answer{60000};
};

// Made anew for each terminal command or tool call; keeps no connection between calls.
class Client {
public:
    // Reads "control.json"; nothing is sent yet.
    static Result<Client> connect(const std::filesystem::path& dir);
    Client(std::uint16_t port, std::string token, Limits limits = {});

    // A request for `path` carrying "authorization: Bearer {token}".
    Request req(http::verb method, std::string_view path) const;

    // Any transport failure is "karvo is not running (...)" with no cause; a status outside 200..299
    // is "{code} {reason}: {body}"; no connection or no answer in time is "karvo did not ... within
    // N seconds". `answer_limit` replaces the limit for the answer.
    asio::awaitable<Result<Response>> send(Request request) const;
    asio::awaitable<Result<Response>> send(Request request, std::chrono::milliseconds answer_limit) const;

    asio::awaitable<Result<json::Value>> status() const;
    asio::awaitable<Result<std::string>> login(std::optional<std::string> server) const;
    asio::awaitable<Result<void>> copy(std::string text) const;
    asio::awaitable<Result<std::string>> paste() const;
    asio::awaitable<Result<void>> pause(bool paused) const;
    asio::awaitable<Result<void>> agent_access(bool read, bool write) const;
    asio::awaitable<Result<json::Value>> agent_history(std::size_t limit) const;
    asio::awaitable<Result<std::string>> agent_write(std::string text, std::optional<std::string> device) const;
    asio::awaitable<Result<void>> logout() const;

    const std::string& base() const { return base_; }

private:
    asio::awaitable<Result<json::Value>> get_json(std::string path) const;
    asio::awaitable<Result<Response>> post_json(std::string path, json::Value body) const;
    asio::awaitable<Result<Response>> post_json(std::string path, json::Value body, std::chrono::milliseconds limit) const;

    std::string base_;
    std::uint16_t port_;
    std::string token_;
    Limits limits_;
};

}  // namespace karvo::control
