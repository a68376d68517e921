/*
 * Tests TaskGroup on a context run by two threads, so members really run in parallel. The cases
 * check that cancel ends every member, that the blocking and awaitable waits honour their
 * deadlines, that a crash is logged through the extra log sink while cancellation is not, and that
 * a closed or destroyed group cancels members spawned into it. Runtime's work guard keeps both
 * threads inside ctx.run() until the Runtime is destroyed.
 */
#include "base/log.hpp"
#include "base/task_group.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace karvo;
using namespace std::chrono_literals;

namespace {

// Bumps `ended` on both paths, a normal finish and a throw such as cancellation, then rethrows, so
// a test can count every member that ended either way.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d, std::atomic<int>* ended = nullptr)
{
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    try {
        co_await t.async_wait(asio::use_awaitable);
    } catch (...) {
        if (ended) ++*ended;
        throw;
    }
    if (ended) ++*ended;
}

// Runs the context on two threads (members really run in parallel) until `done` is set.
struct Runtime {
    asio::io_context ctx{2};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
    std::thread a{[this] { ctx.run(); }}, b{[this] { ctx.run(); }};
    // The guard is reset and the context stopped before joining; otherwise run() would never
    // return on either thread and the joins would hang.
    ~Runtime()
    {
        work.reset();
        ctx.stop();
        a.join();
        b.join();
    }
};

}  // namespace

TEST(TaskGroup, CancelEndsEveryMemberAndWaitSeesIt)
{
    Runtime rt;
    std::atomic<int> ended = 0;
    TaskGroup group;
    for (int i = 0; i < 50; ++i) group.spawn(rt.ctx.get_executor(), sleep_for(1h, &ended), "sleeper");
    EXPECT_EQ(group.size(), 50u);
    // Every member sleeps for an hour, so a 20 ms wait must time out and answer false.
    EXPECT_FALSE(group.wait_blocking(20ms));
    group.cancel();
    EXPECT_TRUE(group.wait_blocking(10s));
    // All 50 sleepers reached the counter, and finished members are removed from the group, which
    // is back to size zero.
    EXPECT_EQ(ended, 50);
    EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, AsyncWaitHonoursItsDeadlineAndWakesWhenIdle)
{
    Runtime rt;
    TaskGroup group, waiter;
    group.spawn(rt.ctx.get_executor(), sleep_for(1h), "sleeper");
    std::atomic<int> answers_false = 0, answers_true = 0;
    // The waiter runs in a group of its own so it can co_await `group` from inside the runtime:
    // the 30 ms wait times out (false), cancel ends the sleeper, and the 10 s wait then sees the
    // group idle (true), one answer of each.
    waiter.spawn(rt.ctx.get_executor(), [](TaskGroup& g, std::atomic<int>& f, std::atomic<int>& t) -> asio::awaitable<void> {
        (co_await g.wait(30ms) ? t : f)++;
        g.cancel();
        (co_await g.wait(10s) ? t : f)++;
    }(group, answers_false, answers_true), "waiter");
    EXPECT_TRUE(waiter.wait_blocking(10s));
    EXPECT_EQ(answers_false, 1);
    EXPECT_EQ(answers_true, 1);
}

TEST(TaskGroup, CrashIsLoggedAndCancellationIsNot)
{
    std::mutex m;
    std::vector<std::string> lines;
    // Both runtime threads may log, so every line is collected under the mutex.
    log::set_extra_sink([&](const std::string& line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    {
        // The inner scope destroys the runtime and joins its threads before the sink is cleared
        // and the lines are read.
        Runtime rt;
        TaskGroup group;
        group.spawn(rt.ctx.get_executor(), []() -> asio::awaitable<void> {
            co_await asio::this_coro::executor;
            throw std::runtime_error("boom");
        }(), "crasher");
        group.spawn(rt.ctx.get_executor(), sleep_for(1h), "sleeper");
        group.cancel();
        ASSERT_TRUE(group.wait_blocking(10s));
    }
    log::set_extra_sink({});
    std::lock_guard lock(m);
    // Exactly one line: the crasher's exception is logged, while the sleeper ended by cancel must
    // leave no line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("a task crashed"), std::string::npos);
    EXPECT_NE(lines[0].find("task=crasher"), std::string::npos);
    EXPECT_NE(lines[0].find("boom"), std::string::npos);
}

TEST(TaskGroup, AClosedGroupCancelsLateMembersAndADroppedOneCancelsTheRest)
{
    Runtime rt;
    std::atomic<int> ended = 0;
    {
        TaskGroup group;
        group.spawn(rt.ctx.get_executor(), sleep_for(1h, &ended), "early");
        group.close();
        // Spawned after close, this member is cancelled straight away, so the wait below still
        // returns true.
        group.spawn(rt.ctx.get_executor(), sleep_for(1h, &ended), "late");
        EXPECT_TRUE(group.wait_blocking(10s));
        // Spawned after the wait; only the group's destruction at the end of this scope can end
        // it.
        group.spawn(rt.ctx.get_executor(), sleep_for(1h, &ended), "dropped");
    }
    // The last member was cancelled by the group's end even though nobody waited for it.
    for (int i = 0; i < 1000 && ended < 3; ++i) std::this_thread::sleep_for(10ms);
    // The loop above polls for up to about ten seconds before this check.
    EXPECT_EQ(ended, 3);
}
