/*
 * Serves HTTP/1.1 over plain TCP or TLS: an accept loop hands each socket to its own coroutine on
 * a strand, which optionally completes a TLS handshake, then reads requests one at a time, passes
 * each with the client's address to the handler and writes the answer with the common security
 * headers. Listener owns a shared State holding the acceptor, handler, options and the task group
 * running every coroutine; start must be called to begin accepting, and stop also runs from the
 * destructor. Each read, write and handshake has its own deadline.
 */
#include "listener.hpp"

#include "log.hpp"

#include "base/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace karvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Awaiting with this yields the error code alongside the result instead of throwing, so each step
// below checks the code itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Response text_response(http::status status, std::string body)
{
    Response res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    if (!res.body().empty() && res.body().back() != '\n') res.body() += '\n';
    return res;
}

void add_security_headers(Response& res)
{
    // A content security policy that a handler already set is kept; the other four headers are
    // always overwritten with these fixed values.
    if (res.find("content-security-policy") == res.end())
        res.set(
            "content-security-policy",
            "default-src 'none'; style-src 'self'; img-src 'self' data:; form-action 'self'; frame-ancestors 'none'; "
            "base-uri 'none'");
    res.set("referrer-policy", "no-referrer");
    res.set(http::field::cache_control, "no-store");
    res.set("x-content-type-options", "nosniff");
    res.set("x-frame-options", "DENY");
}

namespace {

// Every X-Forwarded-For header's value, in order, as one list.
std::string forwarded_for(const Request& req)
{
    std::string all;
    auto [from, to] = req.equal_range("x-forwarded-for");
    for (auto it = from; it != to; ++it) {
        // Several X-Forwarded-For headers are joined with commas, which reads the same as one
        // header listing all hops in order.
        if (!all.empty()) all += ',';
        all += it->value();
    }
    return all;
}

}  // namespace

struct Listener::State : std::enable_shared_from_this<State> {
    State(asio::io_context& context, tcp::acceptor a, Handler h, ListenerOptions o)
        : io(context), acceptor(std::move(a)), handler(std::move(h)), options(std::move(o))
    {
    }

    asio::io_context& io;
    tcp::acceptor acceptor;
    Handler handler;
    ListenerOptions options;

    // Owns the accept loop and every connection; stopping cancels them all.
    TaskGroup tasks;

    asio::awaitable<void> session(tcp::socket socket)
    {
        std::string ip;
        boost::system::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        if (!ec)
            ip = remote.address().is_v4() || !remote.address().to_v6().is_v4_mapped()
                     ? remote.address().to_string()
                     : asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string();
        // The TLS option is called for each connection; a null context or an unset option means
        // plain HTTP.
        auto ctx = options.tls ? options.tls() : nullptr;
        if (!ctx) {
            beast::tcp_stream stream(std::move(socket));
            co_await serve_http(stream, ip, false);
            // Half-closing the send side tells the client no more answers follow; an error here is
            // ignored.
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *ctx);
        // The handshake gets 15 s; a failed or timed-out handshake drops the connection without
        // any reply.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (hec) co_return;
        co_await serve_http(stream, ip, true);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
        co_await stream.async_shutdown(use_tuple);
    }

    template <class Stream>
    asio::awaitable<void> serve_http(Stream& stream, const std::string& ip, bool secure)
    {
        beast::flat_buffer buffer;
        for (;;) {
            // A fresh parser per request, since a Beast parser handles one message, while the
            // buffer outlives it and keeps any bytes of a pipelined next request.
            http::request_parser<http::string_body> parser;
            parser.body_limit(body_limit);
            parser.header_limit(16 * 1024);
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
            auto [rec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            // An oversized body gets a 413 and the connection closes, because the rest of that
            // body is never read.
            if (rec == http::error::body_limit) {
                auto res = text_response(http::status::payload_too_large, "the request body is larger than 64 KiB");
                co_await finish(stream, res, false);
                break;
            }
            if (rec) {
                // These codes mean the client left, stayed silent for 30 s or the server is
                // stopping; they close quietly, while other parse errors first get a 400.
                if (rec != asio::error::eof && rec != asio::error::connection_reset &&
                    rec != http::error::end_of_stream && rec != beast::error::timeout &&
                    rec != asio::error::operation_aborted && rec != asio::ssl::error::stream_truncated) {
                    auto res = text_response(http::status::bad_request, "malformed request");
                    co_await finish(stream, res, false);
                }
                break;
            }
            auto req = parser.release();
            // With no trusted proxies configured, X-Forwarded-For is ignored and the socket
            // address is used as is.
            ClientInfo client{options.proxies.empty() ? ip : options.proxies.client_ip(ip, forwarded_for(req)), secure};
            Response res;
            try {
                res = handler(req, client);
            } catch (const std::exception& e) {
                // Only the first 200 characters of the target are logged, and the client sees no
                // exception text.
                log::error(server_log, "request failed",
                           {{"path", std::string(req.target().substr(0, 200))}, {"error", e.what()}});
                res = text_response(http::status::internal_server_error, "internal error");
            }
            bool keep = req.keep_alive();
            // The connection ends when the client did not ask for keep-alive or when writing the
            // answer failed.
            if (!co_await finish(stream, res, keep) || !keep) break;
        }
    }

    template <class Stream>
    static asio::awaitable<bool> finish(Stream& stream, Response& res, bool keep)
    {
        add_security_headers(res);
        res.keep_alive(keep);
        res.prepare_payload();
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
        co_return !ec;
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            // Cancellation or a closed acceptor ends the loop; any other accept error is logged
            // and accepting continues.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) {
                log::warn(server_log, "accept failed", {{"error", ec.message()}});
                continue;
            }
            // Answers go out at once: a head and body in separate writes must not wait for the
            // client's delayed acknowledgement (40 ms per request).
            boost::system::error_code nodelay_ec;
            socket.set_option(tcp::no_delay(true), nodelay_ec);
            // Each connection runs on its own strand, so its reads, writes and timers never run
            // concurrently.
            tasks.spawn(asio::make_strand(io), session(std::move(socket)), "connection");
        }
    }
};

Listener::Listener(asio::io_context& io, tcp::acceptor acceptor, Handler handler, ListenerOptions options)
    : state_(std::make_shared<State>(io, std::move(acceptor), std::move(handler), std::move(options)))
{
}

Listener::~Listener() { stop(); }

void Listener::start()
{
    // The acceptor and the loop stay alive with the state while the loop runs.
    auto s = state_;
    s->tasks.spawn(
        s->acceptor.get_executor(),
        [](std::shared_ptr<State> st) -> asio::awaitable<void> { co_await st->accept_loop(); }(s), "accept loop");
}

void Listener::stop()
{
    state_->tasks.close();
    state_->tasks.cancel();
}

bool Listener::wait(std::chrono::milliseconds limit) { return state_->tasks.wait_blocking(limit); }

}  // namespace karvo::server
