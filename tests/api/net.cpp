/*
 * Test helpers for a private network flag, a loopback HTTP stub, a one-shot HTTP client and a
 * background child process. Stub runs its accept loop and one coroutine per connection on a single
 * io_context driven by its own thread. Each session records every request into a shared vector
 * under a mutex, so the test thread can copy it through seen(). Child reads its stdout ahead into
 * a buffer and caches the exit status, so that line(), wait() and the destructor never reap the
 * process twice.
 */
#include "api/net.hpp"
#include "support/netns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace karvo::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Written only by enter_own_network when it succeeds, from main before the tests run, and read
// through in_private_network.
bool private_net = false;
}

bool in_private_network() { return private_net; }

bool enter_own_network()
{
    if (auto err = enter_private_network(); !err.empty()) {
        std::fprintf(stderr, "cannot make a private network (%s): tests that start servers are skipped\n", err.c_str());
        // Failing is not fatal: private_net stays false, so server tests skip themselves while the
        // others still run.
        return false;
    }
    private_net = true;
    return true;
}

Response reply(unsigned status, std::string body, std::string content_type)
{
    // Beast encodes the version as major*10+minor, so 11 is HTTP/1.1.
    Response res{static_cast<http::status>(status), 11};
    if (!body.empty()) res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    // Sets Content-Length from the body (0 when empty), which lets the client find the response's
    // end on a kept-alive connection.
    res.prepare_payload();
    return res;
}

struct Stub::Impl {
    Answer answer;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    unsigned short port = 0;
    mutable std::mutex m;
    std::vector<Seen> seen;
    std::thread thread;

    asio::awaitable<void> session(tcp::socket socket)
    {
        // Errors come back as values instead of exceptions, so the detached coroutines end quietly
        // when a peer closes.
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        boost::beast::tcp_stream stream(std::move(socket));
        boost::beast::flat_buffer buffer;
        // The buffer outlives each request because it may already hold bytes of the next pipelined
        // request.
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(stream, buffer, req, tuple);
            if (ec) co_return;
            Seen s{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
            for (const auto& f : req) {
                std::string name(f.name_string());
                // The unsigned char cast keeps tolower defined for bytes above 127; repeated
                // header names keep only the last value.
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                s.headers[name] = std::string(f.value());
            }
            {
                // Recorded before answer runs, so a request the stub never answers still shows up
                // in seen().
                std::lock_guard lock(m);
                seen.push_back(s);
            }
            // Runs on the stub's thread, so the callback must guard any state it shares with the
            // test.
            auto res = answer(s);
            // No answer: the incoming bytes are read and dropped until a read fails, which holds
            // the connection open.
            if (!res) {
                char sink[256];
                for (;;) {
                    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), tuple);
                    if (rec) co_return;
                }
            }
            res->keep_alive(req.keep_alive());
            auto [wec, wn] = co_await http::async_write(stream, *res, tuple);
            if (wec || !req.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Each connection is detached, so a stalled session never blocks accepting.
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

Stub::Stub(Answer answer) : impl_(std::make_unique<Impl>())
{
    impl_->answer = std::move(answer);
    tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(where.protocol());
    impl_->acceptor.bind(where);
    // Listening starts before the thread, so a connection made right after construction waits in
    // the backlog.
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // Started last, once Impl is complete; run only returns after stop, because the accept loop
    // never ends on its own.
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

Stub::~Stub()
{
    // The join comes before impl_ is freed, so the thread never touches a destroyed Impl.
    impl_->io.stop();
    impl_->thread.join();
}

std::string Stub::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
unsigned short Stub::port() const { return impl_->port; }

std::vector<Seen> Stub::seen() const
{
    std::lock_guard lock(impl_->m);
    // Returns a copy taken under the lock while the server thread may still be appending.
    return impl_->seen;
}

Reply request(unsigned short port, http::verb method, const std::string& target, const std::string& body,
              const std::map<std::string, std::string>& headers)
{
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    http::request<http::string_body> req{method, target, 11};
    // Caller headers are set afterwards, so they can override Host.
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    // A transport error throws; header names are kept as received, unlike Seen's lower case.
    http::read(s, buf, res);
    Reply out{res.result_int(), res.body(), {}};
    for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
    return out;
}

Child::Child(const std::vector<std::string>& argv)
{
    int fds[2];
    // O_CLOEXEC closes both pipe ends on exec; the dup2 copy on fd 1 lacks the flag, so only
    // stdout stays tied to the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(fds[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a path.
        execv(args[0], args.data());
        // _exit skips the parent's copied atexit handlers and stdio buffers; 127 marks a failed
        // exec.
        _exit(127);
    }
    // Closing the write end here lets read return 0 once the child closes stdout.
    close(fds[1]);
    out_ = fds[0];
}

Child::~Child()
{
    // Skipped when wait already reaped the child; otherwise SIGTERM, then SIGKILL if it is still
    // alive after 5 s.
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!wait(std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            wait(std::chrono::seconds(5));
        }
    }
    if (out_ >= 0) close(out_);
}

std::optional<std::string> Child::line(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One read may bring several lines or half of one; the rest stays in pending_ for the next
        // call.
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            auto l = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return l;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // A timeout or failed poll loops back, and the deadline check then returns nullopt.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        auto n = read(out_, buf, sizeof buf);
        // End of output or an error; a last fragment without a newline is never returned.
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit)
{
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // A death by signal maps to 128 plus the signal, so SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // WNOHANG polled every 10 ms keeps the limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace karvo::test
