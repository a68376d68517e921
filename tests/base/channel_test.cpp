#include "base/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

using namespace karvo;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

namespace {
// Whether the descriptor polls readable, waiting at most `ms` (a bound against a hang, never a measure).
bool readable(int fd, int ms = 0)
{
    ::pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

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

TEST(ChannelPollableFd, EverySendRaisesItAndAClearLowersIt)
{
    auto [tx, rx] = channel<int>(0);
    ASSERT_EQ(tx.try_send(1), SendStatus::ok);
    int fd = rx.pollable_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rx.pollable_fd(), fd);  // made once
    EXPECT_TRUE(readable(fd));        // a value sent before the descriptor was asked for still counts

    rx.clear_pollable_fd();
    EXPECT_FALSE(readable(fd));  // cleared although the value is still queued: readability is a hint
    int v = 0;
    EXPECT_EQ(rx.try_receive(v), TryRecvStatus::ok);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(rx.try_receive(v), TryRecvStatus::empty);

    // Each way of sending, from the original sender and from a copy.
    auto copy = tx;
    std::vector<std::pair<const char*, std::function<void()>>> sends{
        {"try_send", [&, &tx = tx] { EXPECT_EQ(tx.try_send(2), SendStatus::ok); }},
        {"send_blocking", [&, &tx = tx] { EXPECT_TRUE(tx.send_blocking(3)); }},
        {"a copy's try_send", [&] { EXPECT_EQ(copy.try_send(4), SendStatus::ok); }},
        {"async_send", [&] {
             run_coro([&](asio::io_context&) -> awaitable<void> { EXPECT_TRUE(co_await copy.async_send(5)); });
         }},
    };
    int expected = 2;
    for (auto& [name, send] : sends) {
        SCOPED_TRACE(name);
        rx.clear_pollable_fd();
        ASSERT_FALSE(readable(fd));
        send();
        EXPECT_TRUE(readable(fd));
        EXPECT_EQ(rx.try_receive(v), TryRecvStatus::ok);
        EXPECT_EQ(v, expected++);
        EXPECT_EQ(rx.try_receive(v), TryRecvStatus::empty);
    }
    // A full bounded channel refuses the value and raises nothing.
    auto [btx, brx] = channel<int>(1);
    ASSERT_EQ(btx.try_send(1), SendStatus::ok);
    int bfd = brx.pollable_fd();
    brx.clear_pollable_fd();
    EXPECT_EQ(btx.try_send(2), SendStatus::full);
    EXPECT_FALSE(readable(bfd));
}

TEST(ChannelPollableFd, TheLastSenderGoingRaisesItAndReadsAsClosed)
{
    auto [tx, rx] = channel<std::string>(0);
    int fd = rx.pollable_fd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    auto copy = tx;
    ASSERT_EQ(copy.try_send("last words"), SendStatus::ok);
    rx.clear_pollable_fd();

    tx.reset();
    EXPECT_FALSE(readable(fd));  // a copy is still alive
    std::string v;
    EXPECT_EQ(rx.try_receive(v), TryRecvStatus::ok);  // queued values come before the close
    EXPECT_EQ(v, "last words");
    EXPECT_EQ(rx.try_receive(v), TryRecvStatus::empty);

    copy.reset();
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(rx.try_receive(v), TryRecvStatus::closed);
    EXPECT_TRUE(rx.closed());

    // Asked for only after the close: readable at once.
    auto [tx2, rx2] = channel<int>(0);
    tx2.reset();
    int fd2 = rx2.pollable_fd();
    ASSERT_GE(fd2, 0);
    EXPECT_TRUE(readable(fd2));

    // The descriptor lives with the channel: a sender left behind by its receiver can still send and go.
    auto [tx3, rx3] = channel<int>(0);
    ASSERT_GE(rx3.pollable_fd(), 0);
    rx3.reset();
    EXPECT_EQ(tx3.try_send(1), SendStatus::closed);
    tx3.reset();
}

// A receiver that sleeps in poll() the documented way (clear, take until empty, poll) while another thread
// sends: every value arrives, in order, and no poll misses a value sent around the clear. A lost wake-up
// shows as a poll that sees nothing for ten seconds with values still unsent.
//
// Sent freely, a later value's wake-up can make up for a lost one; so the sender also runs in bursts of
// 1 to 8 values, each time waiting until the receiver reports having them all before it goes on. A missed
// wake-up for a burst's last value then leaves both sides waiting.
TEST(ChannelPollableFd, NoWakeUpIsLostWhenSendsRaceTheClear)
{
    static constexpr int n = 20000;
    const std::size_t capacities[] = {0, 1, 4};  // 0: unbounded, so the sender never waits for room
    for (bool bursts : {false, true}) {
        for (std::size_t capacity : capacities) {
            SCOPED_TRACE(std::string(bursts ? "bursts" : "free") + ", capacity " + std::to_string(capacity));
            auto [tx, rx] = channel<int>(capacity);
            auto [acks_tx, acks_rx] = channel<std::size_t>(0);  // how many values the receiver has so far
            int fd = rx.pollable_fd();
            ASSERT_GE(fd, 0);
            std::thread producer([tx = std::move(tx), acks = std::move(acks_rx), bursts]() mutable {
                std::size_t acked = 0;
                for (int i = 0; i < n;) {
                    int end = std::min(n, i + (bursts ? 1 + i % 8 : n));
                    for (; i < end; ++i) tx.send_blocking(i);
                    while (bursts && acked < static_cast<std::size_t>(i))
                        if (acks.receive_blocking(acked, std::chrono::seconds(10)) != RecvStatus::ok) return;
                }
            });
            std::vector<int> got;
            int polls = 0;
            bool lost = false;
            for (;;) {
                rx.clear_pollable_fd();
                int v = 0;
                TryRecvStatus st;
                std::size_t before = got.size();
                while ((st = rx.try_receive(v)) == TryRecvStatus::ok) got.push_back(v);
                if (got.size() != before) acks_tx.try_send(got.size());
                if (st == TryRecvStatus::closed) break;
                ++polls;
                if (!readable(fd, 10'000)) {
                    lost = true;
                    rx.reset();  // frees a producer that waits for room
                    break;
                }
            }
            producer.join();
            EXPECT_FALSE(lost) << "a wake-up was lost after " << got.size() << " values";
            ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], i);
            EXPECT_GT(polls, 0);  // the receiver really slept on the descriptor
        }
    }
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
