#include "control/client.hpp"

#include "state/state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>

namespace karvo::control {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A larger body makes async_read fail. A 2xx answer then becomes that read error, and any other
// status leaves the body out of its message.
constexpr std::uint64_t response_body_limit = 64 * 1024 * 1024;

// "5 seconds", "1.5 seconds"
std::string seconds_text(std::chrono::milliseconds d)
{
    auto ms = d.count();
    auto text = std::to_string(ms / 1000);
    if (ms % 1000) {
        // Adding 1000 pads the remainder to three digits before the leading 1 is cut off: 1500 ms
        // gives "500", trimmed to "5", so "1.5"; 5 ms gives "005", so "0.005".
        auto frac = std::to_string(1000 + ms % 1000).substr(1);
        while (frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    // The singular is used only for exactly 1000 ms: 1500 ms reads "1.5 seconds" and 0 ms reads "0
    // seconds".
    return text + (ms == 1000 ? " second" : " seconds");
}
}  // namespace

Result<Client> Client::connect(const std::filesystem::path& dir)
{
    // A failure to load the control state is returned as is, before any connection is tried.
    KARVO_TRY_ASSIGN(auto ctl, state::Control::load(dir));
    return Client(ctl.port, std::move(ctl.token));
}

Client::Client(std::uint16_t port, std::string token, Limits limits)
    : base_("http://127.0.0.1:" + std::to_string(port)), port_(port), token_(std::move(token)), limits_(limits)
{
}

Request Client::req(http::verb method, std::string_view path) const
{
    // 11 selects HTTP/1.1, which requires the host header set below.
    Request r{method, path, 11};
    r.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    r.set(http::field::authorization, "Bearer " + token_);
    return r;
}

asio::awaitable<Result<Response>> Client::send(Request request) const
{
    // Uses the default answer limit; login passes its own through post_json.
    co_return co_await send(std::move(request), limits_.answer);
}

asio::awaitable<Result<Response>> Client::send(Request request, std::chrono::milliseconds answer_limit) const
{
    auto not_running = [] { return Error::msg(std::string(state::not_running)); };
    auto what = std::string(http::to_string(request.method())) + " " + std::string(request.target());
    auto too_late = [&](std::string_view awaited, std::chrono::milliseconds limit) {
        return Error::msg("karvo did not " + std::string(awaited) + " within " + seconds_text(limit) + " (port " +
                          std::to_string(port_) + ")");
    };
    boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
    auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
    // The connect limit is separate, so a slow accept is reported apart from a slow answer, and a
    // connect error other than the time-out means nothing is listening.
    stream.expires_after(limits_.connect);
    if (auto [ec] = co_await stream.async_connect(endpoint, use_tuple); ec) {
        if (ec == boost::beast::error::timeout) co_return too_late("accept the connection", limits_.connect);
        co_return not_running();
    }
    // A single expiry covers the write, the header and the body together, not each step.
    stream.expires_after(answer_limit);
    const auto answer_deadline = std::chrono::steady_clock::now() + answer_limit;
    request.prepare_payload();
    auto answer_late = [&] { return too_late("answer " + what, answer_limit); };
    // Past the deadline any failure is the deadline's doing: the timer closes the socket, and the
    // operation in flight may then end with another error than the time-out.
    auto timed_out = [&](boost::system::error_code ec) {
        return ec == boost::beast::error::timeout || std::chrono::steady_clock::now() >= answer_deadline;
    };
    if (auto [ec, n] = co_await http::async_write(stream, request, use_tuple); ec) {
        if (timed_out(ec)) co_return answer_late();
        co_return not_running();
    }
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(response_body_limit);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple); ec) {
        if (timed_out(ec)) co_return answer_late();
        co_return not_running();
    }
    // A failed body read is not fatal yet, because the status already parsed from the header
    // decides what is returned.
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec && timed_out(ec)) co_return answer_late();
    auto status = parser.get().result_int();
    // Only 2xx counts as success; any other status becomes an error such as "404 Not Found:
    // <body>".
    if (status >= 200 && status <= 299) {
        if (ec) co_return Error::from_code(ec).context("reading the answer of " + base_ + std::string(request.target()));
        co_return parser.release();
    }
    std::string body = ec ? std::string() : parser.get().body();
    co_return Error::msg(std::to_string(status) + " " + std::string(http::obsolete_reason(parser.get().result())) + ": " +
                    body);
}

asio::awaitable<Result<json::Value>> Client::get_json(std::string path) const
{
    KARVO_CO_TRY_ASSIGN(auto res, co_await send(req(http::verb::get, path)));
    co_return json::parse_strict(res.body());
}

asio::awaitable<Result<Response>> Client::post_json(std::string path, json::Value body) const
{
    co_return co_await post_json(std::move(path), std::move(body), limits_.answer);
}

asio::awaitable<Result<Response>> Client::post_json(std::string path, json::Value body, std::chrono::milliseconds limit) const
{
    auto r = req(http::verb::post, path);
    r.set(http::field::content_type, "application/json");
    r.body() = json::dump(body);
    co_return co_await send(std::move(r), limit);
}

asio::awaitable<Result<json::Value>> Client::status() const { co_return co_await get_json("/status"); }

asio::awaitable<Result<std::string>> Client::login(std::optional<std::string> server) const
{
    json::Value body = json::Value::object();
    // A missing server is sent as JSON null rather than being left out.
    body["server"] = server ? json::Value(*server) : json::Value(nullptr);
    KARVO_CO_TRY_ASSIGN(auto res, co_await post_json("/login", body, limits_.login_answer));
    KARVO_CO_TRY_ASSIGN(auto answer, json::parse_strict(res.body()));
    if (answer.is_object()) {
        // The URL is returned only when the answer is an object with a string "url"; otherwise the
        // result is an empty string, not an error.
        if (auto it = answer.find("url"); it != answer.end() && it->is_string()) co_return it->get<std::string>();
    }
    co_return std::string();
}

asio::awaitable<Result<void>> Client::copy(std::string text) const
{
    // The text goes out as the raw body with no content type, unlike the JSON posts.
    auto r = req(http::verb::post, "/copy");
    r.body() = std::move(text);
    KARVO_CO_TRY(co_await send(std::move(r)));
    co_return Result<void>{};
}

asio::awaitable<Result<std::string>> Client::paste() const
{
    KARVO_CO_TRY_ASSIGN(auto res, co_await send(req(http::verb::get, "/paste")));
    co_return std::move(res.body());
}

asio::awaitable<Result<void>> Client::pause(bool paused) const
{
    json::Value body = json::Value::object();
    body["paused"] = paused;
    KARVO_CO_TRY(co_await post_json("/pause", body));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::agent_access(bool read, bool write) const
{
    json::Value body = json::Value::object();
    body["read"] = read;
    body["write"] = write;
    KARVO_CO_TRY(co_await post_json("/agent/access", body));
    co_return Result<void>{};
}

asio::awaitable<Result<json::Value>> Client::agent_history(std::size_t limit) const
{
    // The limit is a plain decimal number, so the query string needs no encoding.
    co_return co_await get_json("/agent/history?limit=" + std::to_string(limit));
}

asio::awaitable<Result<std::string>> Client::agent_write(std::string text, std::optional<std::string> device) const
{
    json::Value body = json::Value::object();
    // Without a device the field is null; the answer body comes back unparsed.
    body["device"] = device ? json::Value(*device) : json::Value(nullptr);
    body["text"] = std::move(text);
    KARVO_CO_TRY_ASSIGN(auto res, co_await post_json("/agent/write", body));
    co_return std::move(res.body());
}

asio::awaitable<Result<void>> Client::logout() const
{
    KARVO_CO_TRY(co_await send(req(http::verb::post, "/logout")));
    co_return Result<void>{};
}

}  // namespace karvo::control
