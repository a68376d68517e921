// The control server's listener and connections: deadlines, the connection cap, stopping.
#include "control/server.hpp"

#include "base/crypto.hpp"
#include "base/fd_limit.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "state/state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <list>

namespace karvo::control {

namespace {

using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Response too_large(std::string_view text)
{
    Response res{http::status::payload_too_large, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text);
    res.prepare_payload();
    return res;
}

}  // namespace

// The listener, its connections and the table of connections that may be replaced. Everything of
// the server runs on one strand: the table needs no lock, and replacing a connection is a plain
// call on it.
struct Server::State {
    State(const asio::any_io_executor& ex, std::shared_ptr<Ctl> c, Options o)
        : strand(asio::make_strand(ex)), acceptor(strand), ctl(std::move(c)), options(o)
    {
    }

    struct Conn {
        explicit Conn(tcp::socket s) : stream(std::move(s)) {}
        boost::beast::tcp_stream stream;
        std::list<Conn*>::iterator at, spare_at;
        bool spare = false;    // only waiting: for a request head, or to linger before closing
        bool evicted = false;  // replaced by a newer connection
    };

    void enter(Conn& c) { c.at = conns.insert(conns.end(), &c); }
    void leave(Conn& c)
    {
        unmark(c);
        conns.erase(c.at);
        --live;
    }

    // A connection that only waits may give its place to a new one.
    void mark_spare(Conn& c)
    {
        c.spare_at = spares.insert(spares.end(), &c);
        c.spare = true;
    }
    void unmark(Conn& c)
    {
        if (!c.spare) return;
        spares.erase(c.spare_at);
        c.spare = false;
    }
    // Makes room for one more connection; false when every connection is busy with a request.
    bool make_room()
    {
        if (live < options.max_connections) return true;
        if (spares.empty()) return false;
        Conn* oldest = spares.front();
        unmark(*oldest);
        oldest->evicted = true;
        oldest->stream.cancel();
        return true;
    }

    // Accept failures (out of descriptors, say) come in bursts: one line at the first, then one per
    // minute with the count.
    void accept_failed(const boost::system::error_code& ec)
    {
        auto now = std::chrono::steady_clock::now();
        ++failures;
        if (failures_logged_at && now - *failures_logged_at < std::chrono::minutes(1)) return;
        log::error(log::control, "control server: " + ec.message(), {{"times", std::to_string(failures)}});
        failures_logged_at = now;
        failures = 0;
    }

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    std::shared_ptr<Ctl> ctl;
    Options options;
    TaskGroup tasks;
    std::uint16_t port = 0;
    // On the strand only.
    bool stopping = false;
    std::list<Conn*> conns;
    std::list<Conn*> spares;  // oldest first
    std::atomic<std::size_t> live = 0;
    std::size_t failures = 0;
    std::optional<std::chrono::steady_clock::time_point> failures_logged_at;
};

namespace {

using Conn = Server::State::Conn;

// After a refusal: stop sending, then read and drop what the client still sends (a body it was
// already writing) for a moment, so that closing does not reset the connection before the client
// has read the answer.
asio::awaitable<void> linger(Conn& c, std::chrono::milliseconds limit)
{
    boost::system::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.expires_after(limit);
    std::array<char, 16384> sink;
    std::size_t dropped = 0;
    while (dropped < body_limit) {
        auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        dropped += n;
    }
}

asio::awaitable<void> session(std::shared_ptr<Server::State> st, tcp::socket socket)
{
    Conn c(std::move(socket));
    st->enter(c);
    struct Leave {
        Server::State& st;
        Conn& c;
        ~Leave() { st.leave(c); }
    } leave{*st, c};
    const auto& opt = st->options;
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);  // decided by the route, once the head is known
        st->mark_spare(c);
        c.stream.expires_after(opt.header_time);
        auto [ec, n] = co_await http::async_read_header(c.stream, buffer, parser, use_tuple);
        st->unmark(c);
        if (ec || c.evicted || st->stopping) break;

        const auto& head = parser.get();
        auto length = parser.content_length();
        auto admission = admit(*st->ctl, head, length ? std::optional<std::uint64_t>(*length) : std::nullopt);
        if (admission.rejection) {
            // Nothing of the body is read: close after the answer.
            auto& res = *admission.rejection;
            res.keep_alive(false);
            c.stream.expires_after(opt.write_time);
            co_await http::async_write(c.stream, res, use_tuple);
            st->mark_spare(c);
            co_await linger(c, std::chrono::seconds(1));
            break;
        }
        if (!parser.is_done()) {
            if (head[http::field::expect] == "100-continue") {
                http::response<http::empty_body> go_on{http::status::continue_, 11};
                c.stream.expires_after(opt.write_time);
                if (auto [wec, wn] = co_await http::async_write(c.stream, go_on, use_tuple); wec) break;
            }
            parser.body_limit(admission.body_limit);
            c.stream.expires_after(opt.body_time);
            auto [bec, bn] = co_await http::async_read(c.stream, buffer, parser, use_tuple);
            if (bec == http::error::body_limit) {
                auto res = too_large(admission.too_large);
                res.keep_alive(false);
                c.stream.expires_after(opt.write_time);
                co_await http::async_write(c.stream, res, use_tuple);
                break;
            }
            if (bec) break;
        }
        auto req = parser.release();
        bool keep_alive = req.keep_alive();
        c.stream.expires_never();
        auto res = co_await handle(st->ctl, std::move(req));
        res.keep_alive(keep_alive);
        c.stream.expires_after(opt.write_time);
        auto [wec, wn] = co_await http::async_write(c.stream, res, use_tuple);
        if (wec || !keep_alive || st->stopping) break;
    }
    boost::system::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> st)
{
    for (;;) {
        auto [ec, socket] = co_await st->acceptor.async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
            st->accept_failed(ec);
            // Out of descriptors and the like: pause briefly, go on.
            asio::steady_timer t(st->strand, std::chrono::milliseconds(100));
            if (auto [tec] = co_await t.async_wait(use_tuple); tec) co_return;
            continue;
        }
        if (!st->make_room()) continue;  // every connection is busy with a request: this one is closed
        ++st->live;
        st->tasks.spawn(st->strand, session(st, std::move(socket)), "control connection");
    }
}

}  // namespace

std::size_t default_max_connections()
{
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(open_file_limit() / 8, 16, 256));
}

std::uint16_t Server::port() const { return s_->port; }

std::size_t Server::connections() const { return s_->live; }

namespace {

// Runs on the server's strand: no new connections, and every open one is interrupted.
asio::awaitable<void> close_all(std::shared_ptr<Server::State> st)
{
    st->stopping = true;
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
    for (auto* c : st->conns) c->stream.cancel();
    co_return;
}

}  // namespace

asio::awaitable<bool> Server::stop(std::chrono::steady_clock::duration limit)
{
    auto st = s_;
    // (A named awaitable: g++ 12 may destroy a temporary with captures in a co_await twice.)
    auto closing = close_all(st);
    co_await asio::co_spawn(st->strand, std::move(closing), asio::use_awaitable);
    // Handlers waiting for the sync loop end by the group's cancellation.
    st->tasks.close();
    co_return co_await st->tasks.wait(limit);
}

asio::awaitable<Result<Server>> start(std::filesystem::path dir, clip::Clipboard clipboard, Sender<daemon::Cmd> cmd,
                                      daemon::StatusReader status, std::shared_ptr<daemon::History> history,
                                      Options options)
{
    auto ex = co_await asio::this_coro::executor;
    auto ctl = std::make_shared<Ctl>(Ctl{random_hex(24), std::move(clipboard), std::move(cmd),
                                         std::make_shared<daemon::StatusReader>(std::move(status)), std::move(history)});
    auto st = std::make_shared<Server::State>(ex, ctl, options);
    auto& acceptor = st->acceptor;
    boost::system::error_code ec;
    tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Error::from_code(ec);
    st->port = acceptor.local_endpoint(ec).port();
    if (ec) co_return Error::from_code(ec);

    KARVO_CO_TRY(state::write_private(dir / "control.json", state::Control{st->port, ctl->token}.to_json()));
    st->tasks.spawn(st->strand, accept_loop(st), "control server");
    co_return Server(std::move(st));
}

asio::awaitable<Result<void>> serve(std::filesystem::path dir, clip::Clipboard clipboard, Sender<daemon::Cmd> cmd,
                                    daemon::StatusReader status, std::shared_ptr<daemon::History> history)
{
    Options options;
    options.max_connections = default_max_connections();
    KARVO_CO_TRY(co_await start(std::move(dir), std::move(clipboard), std::move(cmd), std::move(status),
                                std::move(history), options));
    co_return Result<void>{};
}

}  // namespace karvo::control
