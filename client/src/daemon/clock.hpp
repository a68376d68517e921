// The daemon's sense of time for its own timers (refresh ticks, save retries, sign-in polls, the
// agent rate limit); tests run it on a fake clock they move by hand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace karvo::daemon {

struct Clock {
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    std::function<time_point()> now;
    // Completes once `now()` has reached `until`; can be cancelled (it is awaited beside other
    // events). A deadline, not a span: time that moves before the sleep starts is not added to it.
    std::function<boost::asio::awaitable<void>(time_point until)> sleep_until;

    static Clock real();
};

}  // namespace karvo::daemon
