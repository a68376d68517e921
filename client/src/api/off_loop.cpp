#include "api/api.hpp"

#include "base/thread.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace karvo::api {

namespace {

using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the worker thread and the waiting coroutine share. The doorbell lives in the coroutine's
// frame; the worker rings it only while the frame has it hooked in, under the lock.
struct Handoff {
    std::mutex m;
    Doorbell* bell = nullptr;
    std::atomic<bool> abort = false;
};

thread_local const std::atomic<bool>* current_abort = nullptr;

}  // namespace

bool transfer_aborted() { return current_abort && current_abort->load(); }

asio::awaitable<void> run_off_loop(std::function<void()> work)
{
    auto ex = co_await asio::this_coro::executor;
    auto handoff = std::make_shared<Handoff>();
    Doorbell bell(ex, 1);
    {
        std::lock_guard lock(handoff->m);
        handoff->bell = &bell;
    }
    std::thread worker([handoff, work = std::move(work)]() mutable {
        set_thread_name("karvo-http");
        current_abort = &handoff->abort;
        work();
        work = nullptr;  // drop what it holds (tokens and the like) before waking the caller
        std::lock_guard lock(handoff->m);
        if (handoff->bell) handoff->bell->try_send(boost::system::error_code{});
    });
    // Declared after the bell, so it runs first on every way out: a frame destroyed with its
    // execution context stops the transfer, unhooks the bell and joins the thread (the transfer
    // gives up within about a second once asked).
    struct Owner {
        Handoff& h;
        std::thread& t;
        ~Owner()
        {
            h.abort = true;
            {
                std::lock_guard lock(h.m);
                h.bell = nullptr;
            }
            if (t.joinable()) t.join();
        }
    } owner{*handoff, worker};

    auto [ec] = co_await bell.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        worker.join();
        co_return;
    }
    // Cancelled: ask the transfer to stop and wait for it without blocking the executor, then end as
    // cancelled.
    handoff->abort = true;
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await bell.async_receive(asio::as_tuple(asio::use_awaitable));
    worker.join();
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace karvo::api
