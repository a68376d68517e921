#include "api/api.hpp"

#include "base/thread.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <thread>

namespace karvo::api {

namespace {

using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the worker thread and the waiting coroutine share. The doorbell lives in the coroutine's
// frame, so it never outlives the executor; the worker rings it only while the frame has it hooked
// in, under the lock.
struct Handoff {
    std::mutex m;
    Doorbell* bell = nullptr;
};

}  // namespace

asio::awaitable<void> run_detached(std::function<void()> work)
{
    auto ex = co_await asio::this_coro::executor;
    auto handoff = std::make_shared<Handoff>();
    Doorbell bell(ex, 1);
    {
        std::lock_guard lock(handoff->m);
        handoff->bell = &bell;
    }
    // Declared after the bell, so it goes first: once the frame is on its way out (finished,
    // cancelled, or destroyed with its execution context) the worker no longer touches the bell.
    struct Unhook {
        Handoff& h;
        ~Unhook()
        {
            std::lock_guard lock(h.m);
            h.bell = nullptr;
        }
    } unhook{*handoff};

    std::thread([handoff, work = std::move(work)]() mutable {
        set_thread_name("karvo-http");
        work();
        work = nullptr;  // drop what it holds (tokens and the like) before waking the caller
        std::lock_guard lock(handoff->m);
        if (handoff->bell) handoff->bell->try_send(boost::system::error_code{});
    }).detach();

    auto [ec] = co_await bell.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace karvo::api
