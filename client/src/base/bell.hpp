// A doorbell between threads and coroutines: the wake-up under every queue and watch cell.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace karvo {

namespace asio = boost::asio;

// A doorbell: rung from any thread (never blocks, never runs a waiter inline), awaited by coroutines.
// A ring wakes every coroutine waiting at that moment; a ring while nobody waits is remembered as one.
// A closed bell never blocks again. Waking is only a hint: waiters look at their condition again.
class Bell {
public:
    void ring()
    {
        std::vector<std::shared_ptr<Waiter>> live;
        {
            std::lock_guard lock(m_);
            for (auto& w : waiters_)
                if (auto s = w.lock()) live.push_back(std::move(s));
            waiters_.clear();
            if (live.empty()) pending_ = true;
        }
        for (auto& w : live) w->ch.try_send(boost::system::error_code{});
    }

    void close()
    {
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        ring();
    }

    // Completes after a ring; throws operation_aborted when the wait is cancelled.
    asio::awaitable<void> wait()
    {
        std::shared_ptr<Waiter> me;
        {
            std::lock_guard lock(m_);
            if (pending_ || closed_) {
                pending_ = false;
                co_return;
            }
            // The waiter (and its channel) lives in this coroutine frame, so it never outlives the executor.
            me = std::make_shared<Waiter>(co_await asio::this_coro::executor);
            std::erase_if(waiters_, [](auto& w) { return w.expired(); });
            waiters_.push_back(me);
        }
        auto [ec] = co_await me->ch.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    }

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
        asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
    };
    std::mutex m_;
    std::vector<std::weak_ptr<Waiter>> waiters_;
    bool pending_ = false;
    bool closed_ = false;
};

}  // namespace karvo
