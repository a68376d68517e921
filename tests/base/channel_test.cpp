#include "base/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace karvo;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

namespace {
// Runs one coroutine to its end on a fresh io_context.
void run_coro(std::function<awaitable<void>(asio::io_context&)> body)
{
    asio::io_context ctx;
    std::exception_ptr failure;
    asio::co_spawn(ctx, body(ctx), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
}
}  // namespace

TEST(Channel, BoundedTrySendAndClosing)
{
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1), SendStatus::ok);
    EXPECT_EQ(tx.try_send(2), SendStatus::ok);
    EXPECT_EQ(tx.try_send(3), SendStatus::full);
    EXPECT_EQ(*rx.try_receive(), 1);
    EXPECT_EQ(tx.try_send(3), SendStatus::ok);
    auto copy = tx;
    tx.reset();
    EXPECT_FALSE(rx.closed());  // a copy of the sender is still alive
    copy.reset();
    EXPECT_FALSE(rx.closed());  // values are still queued
    EXPECT_EQ(*rx.try_receive(), 2);
    EXPECT_EQ(*rx.try_receive(), 3);
    EXPECT_TRUE(rx.closed());
    int v = 0;
    EXPECT_EQ(rx.receive_blocking(v), RecvStatus::closed);
}

TEST(Channel, BlockingSenderWaitsForRoomAndLearnsOfAGoneReceiver)
{
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.send_blocking(1));
    std::atomic<int> sent = 0;
    std::thread t([&, tx = tx]() mutable {
        if (tx.send_blocking(2)) ++sent;   // waits until 1 is taken
        if (!tx.send_blocking(3)) sent += 10;  // waits until the receiver goes
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent, 0);
    int v = 0;
    ASSERT_EQ(rx.receive_blocking(v, std::chrono::seconds(5)), RecvStatus::ok);
    EXPECT_EQ(v, 1);
    while (sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rx.reset();
    t.join();
    EXPECT_EQ(sent, 11);
    EXPECT_EQ(tx.try_send(4), SendStatus::closed);
}

TEST(Channel, ReceiveTimesOut)
{
    auto [tx, rx] = channel<int>(0);
    int v = 0;
    EXPECT_EQ(rx.receive_blocking(v, std::chrono::milliseconds(20)), RecvStatus::timeout);
}

// The heart of the sync loop: a wait that loses a race against a timer is cancelled, and the
// value that arrives meanwhile must still be received after the next wait.
TEST(Channel, CancelledWaitsLoseNoMessage)
{
    constexpr int n = 20000;
    auto [tx, rx] = channel<int>(4);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < n; ++i) tx.send_blocking(i);
    });
    std::vector<int> got;
    int timeouts = 0;
    run_coro([&](asio::io_context& ctx) -> awaitable<void> {
        asio::steady_timer timer(ctx);
        for (;;) {
            timer.expires_after(std::chrono::microseconds(20));
            auto r = co_await (rx.ready() || timer.async_wait(use_awaitable));
            if (r.index() == 1) ++timeouts;
            while (auto v = rx.try_receive()) got.push_back(*v);
            if (rx.closed()) break;
        }
    });
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], i);
    EXPECT_GT(timeouts, 0);  // the race was really run
}

TEST(Channel, OneBellSelectsOverSeveralChannelsWithoutLoss)
{
    constexpr int n = 5000;
    auto [atx, arx] = channel<int>(2);
    auto [btx, brx] = channel<int>(2);
    auto bell = std::make_shared<Bell>();
    arx.notify_with(bell);
    brx.notify_with(bell);
    std::thread pa([tx = std::move(atx)]() mutable {
        for (int i = 0; i < n; ++i) tx.send_blocking(i);
    });
    std::thread pb([tx = std::move(btx)]() mutable {
        for (int i = 0; i < n; ++i) tx.send_blocking(i);
    });
    int next_a = 0, next_b = 0;
    run_coro([&](asio::io_context& ctx) -> awaitable<void> {
        asio::steady_timer timer(ctx);
        while (!(arx.closed() && brx.closed())) {
            bool any = false;
            while (auto v = arx.try_receive()) {
                EXPECT_EQ(*v, next_a++);
                any = true;
            }
            while (auto v = brx.try_receive()) {
                EXPECT_EQ(*v, next_b++);
                any = true;
            }
            if (any) continue;
            timer.expires_after(std::chrono::microseconds(30));
            co_await (bell->wait() || timer.async_wait(use_awaitable));
        }
    });
    pa.join();
    pb.join();
    EXPECT_EQ(next_a, n);
    EXPECT_EQ(next_b, n);
}

TEST(Channel, AsyncSendersWaitForRoom)
{
    auto [tx, rx] = channel<int>(1);
    std::vector<int> got;
    run_coro([&](asio::io_context& ctx) -> awaitable<void> {
        // Three senders race for one slot; a slow reader drains them.
        for (int s = 0; s < 3; ++s)
            asio::co_spawn(ctx, [tx = tx, s]() mutable -> awaitable<void> {
                for (int i = 0; i < 100; ++i) co_await tx.async_send(s * 1000 + i);
            }, asio::detached);
        tx.reset();
        asio::steady_timer timer(ctx);
        while (auto v = co_await rx.async_receive()) {
            got.push_back(*v);
            if (got.size() % 50 == 0) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(use_awaitable);
            }
        }
    });
    EXPECT_EQ(got.size(), 300u);
}

TEST(OneShot, DeliversOnceOrReportsADroppedSender)
{
    run_coro([&](asio::io_context&) -> awaitable<void> {
        auto [tx, rx] = oneshot<std::string>();
        EXPECT_TRUE(std::move(tx).send("done"));
        EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("done"));

        auto [tx2, rx2] = oneshot<std::string>();
        { auto gone = std::move(tx2); }
        EXPECT_EQ(co_await rx2.receive(), std::nullopt);
    });
}

TEST(Watch, ReadersSeeTheLatestValueAndWakeOnEveryWrite)
{
    auto [tx, rx] = watch<int>(0);
    EXPECT_EQ(rx.borrow(), 0);
    std::vector<int> seen;
    run_coro([&](asio::io_context& ctx) -> awaitable<void> {
        asio::co_spawn(ctx, [&, r = rx]() mutable -> awaitable<void> {
            while (co_await r.changed()) seen.push_back(r.borrow());
        }, asio::detached);
        asio::steady_timer timer(ctx);
        for (int v : {1, 2, 2}) {
            tx.send(v);
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(use_awaitable);
        }
        { auto gone = std::move(tx); }
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}));
}
