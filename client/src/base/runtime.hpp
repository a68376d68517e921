// The multi-threaded runtime: one io_context run by one thread per processor.
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace karvo {

namespace asio = boost::asio;

// The text of an exception that ended a task.
std::string describe(std::exception_ptr e);

// Runs `body` on a fresh runtime and blocks until it finishes; the runtime is then stopped and
// dropped, which ends every task still running on it. A task that throws becomes an error.
template <class T>
Result<T> block_on(std::function<asio::awaitable<Result<T>>()> body, unsigned threads = 0)
{
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context ctx(static_cast<int>(threads));
    std::optional<Result<T>> out;
    asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e, Result<T> r) {
        if (e) out.emplace(Error::msg("task failed: " + describe(e)));
        else out.emplace(std::move(r));
        ctx.stop();
    });
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
    ctx.run();
    ctx.stop();
    for (auto& t : pool) t.join();
    if (!out) return Error::msg("the runtime stopped before the task finished");
    return std::move(*out);
}

}  // namespace karvo
