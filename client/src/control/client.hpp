// The client of the daemon's loopback control API.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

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

// Made anew for each terminal command or tool call; keeps no connection between calls.
class Client {
public:
    // Reads "control.json"; nothing is sent yet.
    static Result<Client> connect(const std::filesystem::path& dir);
    Client(std::uint16_t port, std::string token);

    // A request for `path` carrying "authorization: Bearer {token}".
    Request req(http::verb method, std::string_view path) const;

    // Any transport failure is "karvo is not running (...)" with no cause; a status outside 200..299
    // is "{code} {reason}: {body}".
    asio::awaitable<Result<Response>> send(Request request) const;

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

    std::string base_;
    std::uint16_t port_;
    std::string token_;
};

}  // namespace karvo::control
