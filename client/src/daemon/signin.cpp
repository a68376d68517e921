/*
 * Runs one sign-in. It asks the server for a link and a poll handle, logs the link, optionally
 * opens it in a browser, and sends it as a link event. It then polls until the server reports done
 * or expired, or until the local deadline passes. Every return path after a start sends exactly
 * one token or failed event.
 */
#include "daemon/signin.hpp"

#include "base/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace karvo::daemon {

asio::awaitable<void> login(SignInCalls calls, bool open_browser, LinkOpener open_link, Sender<LoginEvent> events,
                            Clock clock)
{
    // A gone loop drops the event; the task carries on as if it had been sent.
    auto send = [&](LoginEvent::Kind kind, std::string text) -> asio::awaitable<void> {
        // (A named value, not a temporary, in the co_await expression: g++ 12 mishandles those.)
        LoginEvent event{kind, std::move(text)};
        co_await events.async_send(std::move(event));
    };
    auto started = co_await calls.start();
    if (!started) {
        co_await send(LoginEvent::Kind::failed, "could not reach the server: " + started.error().message());
        co_return;
    }
    log::info(log::daemon, "to sign in, visit: " + started->url);
    if (open_browser) {
        if (auto opened = open_link(started->url); !opened)
            log::warn(log::daemon, "could not open a browser: " + opened.error().to_string());
    }
    co_await send(LoginEvent::Kind::link, started->url);
    // The deadline starts after the link event is sent. With a 2-second interval and a 900-second
    // deadline, about 450 polls run at most.
    auto deadline = clock.now() + login_deadline;
    for (;;) {
        // The deadline is checked before the sleep, so the last poll may run up to one interval
        // plus one call's time after it.
        if (clock.now() >= deadline) {
            co_await send(LoginEvent::Kind::failed, "sign-in link expired");
            co_return;
        }
        // Sleeping first means the first poll comes one interval after the link is shown, not at
        // once.
        co_await clock.sleep_until(clock.now() + login_poll_interval);
        auto polled = co_await calls.poll(started->poll);
        if (!polled) {
            // Poll errors neither end the task nor extend the deadline, so only the deadline check
            // stops a server that keeps failing.
            log::debug(log::daemon, "login poll: " + polled.error().to_string());
            continue;
        }
        switch (polled->state) {
        case SignInCalls::Polled::State::pending:
            continue;
        case SignInCalls::Polled::State::expired:
            co_await send(LoginEvent::Kind::failed, "sign-in link expired");
            co_return;
        case SignInCalls::Polled::State::done:
            co_await send(LoginEvent::Kind::token, polled->token);
            co_return;
        }
    }
}

}  // namespace karvo::daemon
