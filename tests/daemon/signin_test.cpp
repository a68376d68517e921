// The sign-in task on a fake clock: no real waiting, exact deadlines.
#include "daemon/signin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>

using namespace karvo;
using namespace karvo::daemon;
using namespace std::chrono_literals;
using Polled = SignInCalls::Polled;

namespace {

// Shared state that the callbacks in run_login read and change; t moves only when the login task
// sleeps.
struct Script {
    std::chrono::steady_clock::time_point t{};  // the fake now
    std::optional<std::string> start_error;
    std::deque<Result<Polled>> polls;  // answers in turn; when empty: pending for ever
    // The scripted time of each poll call, used to check the polling intervals.
    std::vector<std::chrono::steady_clock::time_point> poll_times;
    std::vector<std::string> opened;
    // What the opener returns for each link; by default it succeeds.
    Result<void> open_result = Result<void>{};
};

struct Outcome {
    std::vector<LoginEvent> events;
    std::vector<std::chrono::steady_clock::time_point> event_times;
};

// Connects login() to callbacks over the Script and runs it with a receiver of its events on one
// io_context; ctx.run() returns once no work is left.
Outcome run_login(Script& s, bool open_browser)
{
    asio::io_context ctx;
    auto [tx, rx] = channel<LoginEvent>(login_event_capacity);
    SignInCalls calls;
    calls.start = [&]() -> asio::awaitable<Result<SignInCalls::Started>> {
        // The error carries the request as context, the same text the failure event is expected to
        // show.
        if (s.start_error) co_return Error::msg(*s.start_error).context("POST http://127.0.0.1:1/api/v1/login/start");
        co_return SignInCalls::Started{"https://s.test/signin/1", "p1"};
    };
    calls.poll = [&](std::string poll) -> asio::awaitable<Result<Polled>> {
        EXPECT_EQ(poll, "p1");
        s.poll_times.push_back(s.t);
        // A default Polled is the answer used once the script runs out, so login keeps waiting.
        if (s.polls.empty()) co_return Polled{};
        auto r = std::move(s.polls.front());
        s.polls.pop_front();
        co_return r;
    };
    // now reads s.t; sleep jumps s.t forward to until (never backwards, because of max) and then
    // yields through post, so the receiver can take any event sent so far before time moves on.
    Clock clock{[&] { return s.t; },
                [&](std::chrono::steady_clock::time_point until) -> asio::awaitable<void> {
                    s.t = std::max(s.t, until);
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }};
    LinkOpener opener = [&](const std::string& url) {
        s.opened.push_back(url);
        return s.open_result;
    };
    Outcome out;
    // Rethrows any exception from login so that it leaves ctx.run() instead of being lost.
    asio::co_spawn(ctx, login(calls, open_browser, opener, std::move(tx), clock), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    // Collect events as they come, with the fake time they came at.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // The loop ends when async_receive yields an empty value.
            while (auto e = co_await rx.async_receive()) {
                out.events.push_back(*e);
                out.event_times.push_back(s.t);
            }
        },
        [](std::exception_ptr) {});
    ctx.run();
    return out;
}

}  // namespace

TEST(SignIn, UnreachableServerGivesOneFailureAndNoLink)
{
    Script s;
    s.start_error = "connection refused";
    auto out = run_login(s, true);
    ASSERT_EQ(out.events.size(), 1u);
    // The failure text is "could not reach the server: " followed by the request context; the
    // "connection refused" message itself is not part of it, and no link event comes before it.
    EXPECT_EQ(out.events[0], (LoginEvent{LoginEvent::Kind::failed,
                                         "could not reach the server: POST http://127.0.0.1:1/api/v1/login/start"}));
    EXPECT_TRUE(s.opened.empty());
}

TEST(SignIn, LinkThenTokenPollingEveryTwoSecondsThroughErrors)
{
    Script s;
    // The polls come at 2, 4, 6 and 8 s and answer pending, error, error, then done; the errors
    // produce no event and do not stop the polling.
    s.polls.push_back(Polled{});
    s.polls.push_back(Error::msg("network down"));
    s.polls.push_back(Error::msg("network down"));
    s.polls.push_back(Polled{Polled::State::done, "tok"});
    auto t0 = s.t;
    auto out = run_login(s, false);
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[0], (LoginEvent{LoginEvent::Kind::link, "https://s.test/signin/1"}));
    EXPECT_EQ(out.events[1], (LoginEvent{LoginEvent::Kind::token, "tok"}));
    ASSERT_EQ(s.poll_times.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(s.poll_times[i] - t0, std::chrono::seconds(2 * (i + 1)));
    EXPECT_TRUE(s.opened.empty());  // headless: no browser
}

TEST(SignIn, PendingForEverExpiresAfterFifteenMinutesNotEarlier)
{
    Script s;
    auto t0 = s.t;
    // The opener fails, but this gives no event of its own: only the link and the expiry are
    // reported. With every poll pending, 900 s at one poll per 2 s makes 450 polls, and the
    // failure comes at exactly 900 s.
    s.open_result = Error::msg("no opener");
    auto out = run_login(s, true);
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[1], (LoginEvent{LoginEvent::Kind::failed, "sign-in link expired"}));
    EXPECT_EQ(out.event_times[1] - t0, 900s);
    EXPECT_EQ(s.poll_times.size(), 450u);
    EXPECT_EQ(s.opened, std::vector<std::string>{"https://s.test/signin/1"});
}

TEST(SignIn, ExpiredAnswerEndsIt)
{
    Script s;
    // The first poll answers expired, so the events are the link and then the failure, with no
    // further polling.
    s.polls.push_back(Polled{Polled::State::expired, ""});
    auto out = run_login(s, false);
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[1], (LoginEvent{LoginEvent::Kind::failed, "sign-in link expired"}));
}
