/*
 * Builds the real Clock: now reads the steady clock, and sleep_until waits on an asio steady_timer
 * created on the awaiting coroutine's executor.
 */
#include "daemon/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace karvo::daemon {

namespace {

boost::asio::awaitable<void> real_sleep_until(Clock::time_point until)
{
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, until);
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace

Clock Clock::real()
{
    return {[] { return std::chrono::steady_clock::now(); }, real_sleep_until};
}

}  // namespace karvo::daemon
