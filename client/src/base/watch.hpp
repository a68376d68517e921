// A watch cell between threads and coroutines: one writer, many readers of the latest value.
#pragma once

#include "base/bell.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace karvo {

// A watch cell: one writer publishes the latest value; every reader sees it and can wait for a change.
namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::vector<std::weak_ptr<Bell>> bells;
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)), bell_(std::make_shared<Bell>())
    {
        std::lock_guard lock(s_->m);
        seen_ = s_->version;
        s_->bells.push_back(bell_);
    }
    WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.s_) { seen_ = o.seen_; }
    WatchReceiver& operator=(const WatchReceiver&) = delete;
    WatchReceiver(WatchReceiver&&) noexcept = default;

    // A copy of the latest value; marks it seen.
    T borrow()
    {
        std::lock_guard lock(s_->m);
        seen_ = s_->version;
        return s_->value;
    }

    // Waits until a value newer than the last seen one is published; false when the writer is gone.
    asio::awaitable<bool> changed()
    {
        for (;;) {
            {
                std::lock_guard lock(s_->m);
                if (s_->version != seen_) {
                    seen_ = s_->version;
                    co_return true;
                }
                if (!s_->sender_alive) co_return false;
            }
            co_await bell_->wait();
        }
    }

private:
    std::shared_ptr<detail::WatchState<T>> s_;
    std::shared_ptr<Bell> bell_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) noexcept = default;
    WatchSender(const WatchSender&) = delete;
    ~WatchSender()
    {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            s_->sender_alive = false;
        }
        ring_all();
    }

    void send(T value)
    {
        {
            std::lock_guard lock(s_->m);
            s_->value = std::move(value);
            ++s_->version;
        }
        ring_all();
    }

    // Changes the value in place in one step, then wakes every reader (also when nothing changed).
    template <class F>
    void modify(F&& f)
    {
        {
            std::lock_guard lock(s_->m);
            f(s_->value);
            ++s_->version;
        }
        ring_all();
    }

    T borrow() const
    {
        std::lock_guard lock(s_->m);
        return s_->value;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

private:
    void ring_all()
    {
        std::vector<std::shared_ptr<Bell>> live;
        {
            std::lock_guard lock(s_->m);
            std::erase_if(s_->bells, [](auto& w) { return w.expired(); });
            for (auto& w : s_->bells)
                if (auto b = w.lock()) live.push_back(std::move(b));
        }
        for (auto& b : live) b->ring();
    }

    std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial)
{
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace karvo
