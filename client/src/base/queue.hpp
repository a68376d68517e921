// A bounded (or unbounded) channel between threads and coroutines: Sender, Receiver, channel().
//
// Consuming a value is always a synchronous step under the channel's lock; an asynchronous wait only
// waits for a doorbell and then tries again. A wait that is cancelled (for example the losing side of
// `||` or of a select over several channels) therefore never takes a value with it.
//
// A thread that sleeps in poll() can have the channel ring a file descriptor as well (see
// `Receiver::pollable_fd`); channels that never ask for one make no descriptor and no system call.
#pragma once

#include "base/bell.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace karvo {

enum class SendStatus { ok, full, closed };
enum class RecvStatus { ok, timeout, closed };
enum class TryRecvStatus { ok, empty, closed };

namespace detail {

// A signal that poll() and select() can watch for readability: an eventfd on Linux. Raising it is
// remembered until it is cleared; raising it again meanwhile changes nothing. None of these block.
// Where the system has no such signal, open_poll_signal returns -1 and the others do nothing.
int open_poll_signal();  // -1 with errno set when none can be made
void raise_poll_signal(int fd);
void clear_poll_signal(int fd);
void close_poll_signal(int fd);

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : cap(capacity) {}
    ~ChannelState()
    {
        if (poll_fd >= 0) close_poll_signal(poll_fd);
    }
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    bool has_room() const { return cap == 0 || q.size() < cap; }

    std::mutex m;
    std::deque<T> q;
    std::size_t cap;  // 0: unbounded
    std::size_t senders = 1;
    bool shut = false;  // closed by a sender for everyone (Sender::close)
    bool receiver_alive = true;

    // No value will come any more: every sender is gone or one closed the channel.
    bool ended() const { return senders == 0 || shut; }
    std::condition_variable items_cv, space_cv;
    std::shared_ptr<Bell> items_bell = std::make_shared<Bell>();
    Bell space_bell;
    // Raised along with items_bell once the receiver has asked for it. It is closed only with the
    // channel's last end, so a sender can still raise it after the receiver (and its thread) are gone.
    int poll_fd = -1;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end; copies share the channel. The receiver sees the channel closed when every copy is gone.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_)
    {
        if (s_) {
            std::lock_guard lock(s_->m);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept
    {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    void reset()
    {
        if (!s_) return;
        Wake wake;
        {
            std::lock_guard lock(s_->m);
            if (--s_->senders == 0) {
                s_->items_cv.notify_all();
                wake = wake_locked();
            }
        }
        wake();
        s_.reset();
    }

    explicit operator bool() const { return s_ != nullptr; }

    // Closes the channel for every sender, as if all were gone: later sends fail and the receiver sees
    // the channel closed once it has taken what is queued. Lets an owner stop a receiving thread
    // while copies of the sender live elsewhere.
    void close()
    {
        if (!s_) return;
        Wake wake;
        {
            std::lock_guard lock(s_->m);
            if (s_->shut) return;
            s_->shut = true;
            s_->items_cv.notify_all();
            s_->space_cv.notify_all();
            wake = wake_locked();
        }
        s_->space_bell.close();
        wake();
    }

    // Takes the value only on success.
    SendStatus try_send(T& value)
    {
        Wake wake;
        {
            std::lock_guard lock(s_->m);
            if (!s_->receiver_alive || s_->shut) return SendStatus::closed;
            if (!s_->has_room()) return SendStatus::full;
            wake = push_locked(value);
        }
        wake();
        return SendStatus::ok;
    }
    SendStatus try_send(T&& value) { return try_send(value); }

    // Waits on this thread for room; false when the receiver is gone (the value is dropped).
    bool send_blocking(T value)
    {
        Wake wake;
        {
            std::unique_lock lock(s_->m);
            s_->space_cv.wait(lock, [&] { return !s_->receiver_alive || s_->shut || s_->has_room(); });
            if (!s_->receiver_alive || s_->shut) return false;
            wake = push_locked(value);
        }
        wake();
        return true;
    }

    // Waits asynchronously for room; false when the receiver is gone.
    asio::awaitable<bool> async_send(T value)
    {
        for (;;) {
            auto st = try_send(value);
            if (st == SendStatus::ok) {
                bool room_left;
                {
                    std::lock_guard lock(s_->m);
                    room_left = s_->has_room();
                }
                if (room_left) s_->space_bell.ring();  // pass the wake-up on to another waiting sender
                co_return true;
            }
            if (st == SendStatus::closed) co_return false;
            co_await s_->space_bell.wait();
        }
    }

    bool receiver_alive() const
    {
        std::lock_guard lock(s_->m);
        return s_->receiver_alive;
    }

private:
    // What to wake once the channel's lock is released: the receiver's bell and its poll descriptor.
    struct Wake {
        std::shared_ptr<Bell> bell;
        int fd = -1;
        void operator()() const
        {
            if (bell) bell->ring();
            if (fd >= 0) detail::raise_poll_signal(fd);
        }
    };
    Wake wake_locked() const { return {s_->items_bell, s_->poll_fd}; }
    // Queues the value; call with the lock held and room checked.
    Wake push_locked(T& value)
    {
        s_->q.push_back(std::move(value));
        s_->items_cv.notify_one();
        return wake_locked();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving end: exactly one, move-only.
template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept
    {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    void reset()
    {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            s_->receiver_alive = false;
            s_->q.clear();
            s_->space_cv.notify_all();
        }
        s_->space_bell.close();
        s_.reset();
    }

    explicit operator bool() const { return s_ != nullptr; }

    std::optional<T> try_receive()
    {
        std::optional<T> out;
        {
            std::lock_guard lock(s_->m);
            if (s_->q.empty()) return out;
            out.emplace(std::move(s_->q.front()));
            s_->q.pop_front();
            s_->space_cv.notify_one();
        }
        s_->space_bell.ring();
        return out;
    }

    // The next value in `out` (ok), or whether the channel is only empty for now or closed for good:
    // every sender gone and nothing left. One step, so a value sent meanwhile is never taken for a close.
    TryRecvStatus try_receive(T& out)
    {
        {
            std::lock_guard lock(s_->m);
            if (s_->q.empty()) return s_->ended() ? TryRecvStatus::closed : TryRecvStatus::empty;
            out = std::move(s_->q.front());
            s_->q.pop_front();
            s_->space_cv.notify_one();
        }
        s_->space_bell.ring();
        return TryRecvStatus::ok;
    }

    // A descriptor that polls readable after a value is sent or the last sender goes; made on the first
    // call (and readable at once if a value is already waiting or every sender is gone), closed with the
    // channel. -1 with errno set when none can be made (always on systems without eventfd); a later
    // call tries again.
    //
    // Readability is only a hint, and it stays until cleared. A thread that sleeps on it calls
    // clear_pollable_fd() first, then takes values until try_receive says empty (or closed), and only
    // then polls again: a value sent after the clear raises it anew, so no wake-up is lost.
    int pollable_fd()
    {
        std::lock_guard lock(s_->m);
        if (s_->poll_fd < 0) {
            s_->poll_fd = detail::open_poll_signal();
            if (s_->poll_fd >= 0 && (!s_->q.empty() || s_->ended())) detail::raise_poll_signal(s_->poll_fd);
        }
        return s_->poll_fd;
    }

    // Makes pollable_fd() unreadable until the next send or close; does nothing when there is none.
    void clear_pollable_fd()
    {
        int fd;
        {
            std::lock_guard lock(s_->m);
            fd = s_->poll_fd;
        }
        if (fd >= 0) detail::clear_poll_signal(fd);
    }

    // True when every sender is gone and nothing is left to receive.
    bool closed() const
    {
        std::lock_guard lock(s_->m);
        return s_->ended() && s_->q.empty();
    }

    // Waits on this thread, at most `timeout` when given.
    RecvStatus receive_blocking(T& out, std::optional<std::chrono::steady_clock::duration> timeout = {})
    {
        {
            std::unique_lock lock(s_->m);
            auto ready = [&] { return !s_->q.empty() || s_->ended(); };
            if (timeout) {
                if (!s_->items_cv.wait_for(lock, *timeout, ready)) return RecvStatus::timeout;
            } else {
                s_->items_cv.wait(lock, ready);
            }
            if (s_->q.empty()) return RecvStatus::closed;
            out = std::move(s_->q.front());
            s_->q.pop_front();
            s_->space_cv.notify_one();
        }
        s_->space_bell.ring();
        return RecvStatus::ok;
    }

    // Completes when a value is queued or every sender is gone; consumes nothing, so it may lose a
    // race (`||`, a select over several channels) without losing a value. Follow it with try_receive.
    asio::awaitable<void> ready()
    {
        for (;;) {
            std::shared_ptr<Bell> bell;
            {
                std::lock_guard lock(s_->m);
                if (!s_->q.empty() || s_->ended()) co_return;
                bell = s_->items_bell;
            }
            co_await bell->wait();
        }
    }

    // The next value; nullopt once every sender is gone and the queue is empty.
    // Not for racing against other waits: a value taken by a losing branch would be dropped with it.
    // Race `ready()` instead.
    asio::awaitable<std::optional<T>> async_receive()
    {
        for (;;) {
            std::optional<T> v = try_receive();
            if (v) co_return v;
            std::shared_ptr<Bell> bell;
            {
                std::lock_guard lock(s_->m);
                if (!s_->q.empty()) continue;
                if (s_->ended()) co_return std::nullopt;
                bell = s_->items_bell;
            }
            co_await bell->wait();
        }
    }

    // Rings `bell` (instead of the channel's own) whenever a value arrives or the last sender goes;
    // lets one coroutine wait on several channels with one bell and then try each of them.
    void notify_with(std::shared_ptr<Bell> bell)
    {
        bool ring_now;
        {
            std::lock_guard lock(s_->m);
            s_->items_bell = bell;
            ring_now = !s_->q.empty() || s_->ended();
        }
        if (ring_now) bell->ring();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel of the given capacity; 0 makes it unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity)
{
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace karvo
