// A task group owns coroutines: `spawn` adds one, `cancel` asks every member to stop (an Asio
// cancellation delivered at its current or next wait), and `wait` / `wait_blocking` return once the
// last member has ended or a deadline has passed. Every member's end is seen: a member that ends by
// an exception other than cancellation is logged as a crash under the name it was given.
//
// Thread safety: every function may be called from any thread. Each member runs on a strand (the
// executor it was spawned on when that is a strand, otherwise a new strand of it), and its
// cancellation is emitted on that strand, so it never races with the member itself.
//
// Dropping the group cancels what is left; the members still end on their own executors, so the
// owner that must know they have ended calls `wait` before letting the runtime go.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace karvo {

namespace asio = boost::asio;

class TaskGroup {
public:
    TaskGroup();
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` as a member. After `close`, a new member is cancelled before it first runs.
    template <class Executor>
    void spawn(const Executor& ex, asio::awaitable<void> task, std::string name)
    {
        auto strand = as_strand(asio::any_io_executor(ex));
        auto member = add(strand, std::move(name));
        asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(member->signal.slot(), Done{state_, member}));
        if (member->cancel_at_start) emit(member, asio::cancellation_type::terminal);
    }

    // Emits `type` to every member. `close` also makes later spawns start cancelled.
    void cancel(asio::cancellation_type type = asio::cancellation_type::terminal);
    void close();

    // True once no member is left; false when the deadline passed first.
    asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);
    // The same for a thread outside the runtime (it must not be one of the runtime's threads).
    bool wait_blocking(std::chrono::steady_clock::duration limit);

    std::size_t size() const;

private:
    struct Member {
        asio::cancellation_signal signal;
        asio::any_io_executor strand;
        std::string name;
        bool cancel_at_start = false;
    };
    struct State;

    struct Done {
        std::shared_ptr<State> state;
        std::shared_ptr<Member> member;
        void operator()(std::exception_ptr e);
    };

    static asio::any_io_executor as_strand(asio::any_io_executor ex);
    std::shared_ptr<Member> add(asio::any_io_executor strand, std::string name);
    static void emit(const std::shared_ptr<Member>& member, asio::cancellation_type type);

    std::shared_ptr<State> state_;
};

}  // namespace karvo
