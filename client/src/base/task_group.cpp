/*
 * Members live in a shared State list guarded by one mutex: add puts a member in before co_spawn
 * starts it, and Done, the completion handler run on the member's strand, takes it out and wakes
 * waiters once the list is empty. Cancellation is posted to each member's strand, so it runs
 * between the member's steps and never alongside them. wait parks a one-slot channel per waiting
 * coroutine in State for ring_if_idle to fill, while wait_blocking sleeps on the condition
 * variable.
 */
#include "base/task_group.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace karvo {

namespace {

using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Only Asio's operation_aborted counts as a cancellation end; any other exception is logged as a
// crash.
bool is_cancellation(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

struct TaskGroup::State {
    mutable std::mutex mutex;
    std::condition_variable idle;        // for wait_blocking
    std::list<std::shared_ptr<Member>> members;
    std::list<std::shared_ptr<Bell>> bells;  // one per coroutine in wait()
    bool closed = false;

    // Called with the lock held whenever a member leaves.
    void ring_if_idle()
    {
        if (!members.empty()) return;
        idle.notify_all();
        // try_send on a one-slot channel never blocks, so a bell that is already full just stays
        // full.
        for (auto& bell : bells) bell->try_send(boost::system::error_code{});
    }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { close(); }

asio::any_io_executor TaskGroup::as_strand(asio::any_io_executor ex)
{
    // An executor that is already a strand is kept, so members spawned on one strand share it; any
    // other executor gets a new strand.
    if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>())
        return ex;
    return asio::make_strand(ex);
}

std::shared_ptr<TaskGroup::Member> TaskGroup::add(asio::any_io_executor strand, std::string name)
{
    auto member = std::make_shared<Member>();
    member->strand = std::move(strand);
    member->name = std::move(name);
    std::lock_guard lock(state_->mutex);
    // Read under the same lock close takes, so a member added after close starts cancelled, and
    // one added before sits in the list that cancel walks.
    member->cancel_at_start = state_->closed;
    state_->members.push_back(member);
    return member;
}

void TaskGroup::emit(const std::shared_ptr<Member>& member, asio::cancellation_type type)
{
    // Posting to the strand keeps the emit from running while the member's coroutine or Done
    // touches the signal.
    asio::post(member->strand, [member, type] { member->signal.emit(type); });
}

void TaskGroup::Done::operator()(std::exception_ptr e)
{
    // Runs on the member's strand, so no emit can run at the same time; after this the signal is
    // connected to nothing.
    member->signal.slot().clear();
    if (e && !is_cancellation(e))
        log::error(log::karvo, "a task crashed", {{"task", member->name}, {"error", describe(e)}});
    std::lock_guard lock(state->mutex);
    state->members.remove(member);
    state->ring_if_idle();
}

void TaskGroup::cancel(asio::cancellation_type type)
{
    std::lock_guard lock(state_->mutex);
    for (auto& member : state_->members) emit(member, type);
}

void TaskGroup::close()
{
    {
        std::lock_guard lock(state_->mutex);
        // Set before cancel runs, so a spawn racing with close either sees closed or is already in
        // the list.
        state_->closed = true;
    }
    cancel();
}

asio::awaitable<bool> TaskGroup::wait(std::chrono::steady_clock::duration limit)
{
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto bell = std::make_shared<Bell>(ex, 1);
    {
        std::lock_guard lock(state_->mutex);
        // An empty group answers at once, without registering a bell.
        if (state_->members.empty()) co_return true;
        // Registered under the lock that checked emptiness, so the last member's removal cannot
        // fall between the check and the registration.
        state_->bells.push_back(bell);
    }
    asio::steady_timer deadline(ex, limit);
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    // as_tuple turns errors into values, so neither branch throws; the losing branch is cancelled.
    co_await (bell->async_receive(tuple) || deadline.async_wait(tuple));
    std::lock_guard lock(state_->mutex);
    state_->bells.remove(bell);
    // The answer comes from the list, not from which branch won, so a deadline firing just as the
    // last member leaves still gives true.
    co_return state_->members.empty();
}

bool TaskGroup::wait_blocking(std::chrono::steady_clock::duration limit)
{
    std::unique_lock lock(state_->mutex);
    // The predicate covers spurious wake-ups; false means the limit passed with members left.
    return state_->idle.wait_for(lock, limit, [&] { return state_->members.empty(); });
}

std::size_t TaskGroup::size() const
{
    std::lock_guard lock(state_->mutex);
    return state_->members.size();
}

}  // namespace karvo
