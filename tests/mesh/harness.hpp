// Real endpoints on loopback for tests and the benchmark: a runtime with a deadline, nodes with
// their incoming connections, and a lookup that knows what it is told.
#pragma once

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "mesh/endpoint/endpoint.hpp"
#include "support/static_lookup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace karvo::test {

namespace ep = karvo::mesh::endpoint;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

struct Node {
    SecretKey key;
    std::shared_ptr<ep::Endpoint> ep;
    std::shared_ptr<Receiver<ep::Connection>> incoming;
    udp::endpoint addr;  // where it listens on IPv4 loopback

    PublicKey pk() const { return key.public_key(); }

    // The next confirmed incoming connection.
    asio::awaitable<ep::Connection> next_incoming() const
    {
        auto c = co_await incoming->async_receive();
        if (!c) throw std::runtime_error("the endpoint is gone");
        co_return *c;
    }
};

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d)
{
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// Polls `cond` until it holds or `limit` passes.
inline asio::awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 3000ms)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        co_await sleep_for(2ms);
    }
    co_return true;
}

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> op, OneShotSender<T> tx)
{
    std::move(tx).send(co_await std::move(op));
}

// Starts `op` now (co_spawn with use_awaitable would only start it when awaited); its result
// arrives on the returned one-shot.
template <class T>
OneShotReceiver<T> start(asio::any_io_executor ex, asio::awaitable<T> op)
{
    auto [tx, rx] = oneshot<T>();
    asio::co_spawn(ex, deliver(std::move(op), std::move(tx)), asio::detached);
    return std::move(rx);
}

inline std::shared_ptr<const std::string> bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

class Net {
public:
    explicit Net(unsigned threads = 2) : threads_(threads) {}
    ~Net() { eps_.clear(); }

    std::shared_ptr<StaticLookup> lookup = std::make_shared<StaticLookup>();

    asio::any_io_executor executor() { return ctx_.get_executor(); }

    Node node(const std::function<void(ep::Config&)>& tweak = {})
    {
        Node n;
        n.key = SecretKey::generate();
        ep::Config cfg;
        cfg.key = n.key;
        cfg.bind_v4 = asio::ip::make_address("127.0.0.1");
        cfg.lookups = {lookup};
        cfg.limits.handshake_timeout = 5000ms;
        if (tweak) tweak(cfg);
        auto [tx, rx] = channel<ep::Connection>(0);
        auto r = ep::Endpoint::create(ctx_.get_executor(), std::move(cfg),
                                      [tx = std::move(tx)](ep::Connection c) mutable { tx.try_send(std::move(c)); });
        if (!r) throw std::runtime_error(r.error().to_string());
        n.ep = *r;
        n.incoming = std::make_shared<Receiver<ep::Connection>>(std::move(rx));
        for (auto& l : n.ep->local_endpoints())
            if (l.address().is_v4()) n.addr = udp::endpoint(asio::ip::make_address("127.0.0.1"), l.port());
        lookup->set(n.pk(), {n.addr});
        eps_.push_back(n.ep);
        return n;
    }

    // Runs `body` on the runtime, then shuts every endpoint down; returns once all work is done.
    // An error text when the body threw or did not finish in time.
    std::string run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 30s)
    {
        std::string failure;
        std::atomic<bool> body_done{false};
        asio::co_spawn(ctx_, body, [&](std::exception_ptr e) {
            if (e) failure = "the test body threw: " + describe(e);
            body_done = true;
            for (auto& ep : eps_) ep->shutdown();
        });
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads_; ++i) pool.emplace_back([this] { ctx_.run(); });
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ctx_.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (!ctx_.stopped()) {
            if (!body_done) failure = "the test did not finish in time";
            else failure = "work was left running after every endpoint shut down";
            for (auto& e : eps_) e->shutdown();
            std::this_thread::sleep_for(200ms);
            ctx_.stop();
        }
        for (auto& t : pool) t.join();
        return failure;
    }

private:
    unsigned threads_;
    asio::io_context ctx_;
    std::vector<std::shared_ptr<ep::Endpoint>> eps_;
};

}  // namespace karvo::test
