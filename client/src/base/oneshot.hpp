// A one-shot between threads and coroutines: one value, once.
#pragma once

#include "base/queue.hpp"

namespace karvo {

// A one-shot: one value, once. The receiver gets nullopt when the sender is dropped unsent.
template <class T>
class OneShotSender {
public:
    explicit OneShotSender(Sender<T> s) : s_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) noexcept = default;
    OneShotSender(const OneShotSender&) = delete;

    // False when the receiver is gone.
    bool send(T value) &&
    {
        auto st = s_.try_send(value);
        s_.reset();
        return st == SendStatus::ok;
    }

private:
    Sender<T> s_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(Receiver<T> r) : r_(std::move(r)) {}
    asio::awaitable<std::optional<T>> receive() { return r_.async_receive(); }
    std::optional<T> try_receive() { return r_.try_receive(); }

private:
    Receiver<T> r_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot()
{
    auto [s, r] = channel<T>(1);
    return {OneShotSender<T>(std::move(s)), OneShotReceiver<T>(std::move(r))};
}

}  // namespace karvo
