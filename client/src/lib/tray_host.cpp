// The tray host: the daemon on a multi-threaded runtime and the tray app on the main thread.
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/thread.hpp"
#include "lib/host.hpp"
#include "tray/tray.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <system_error>
#include <thread>

namespace karvo {

namespace asio = boost::asio;

namespace {

// How long the tray waits for the daemon after Quit.
constexpr std::chrono::seconds quit_grace{5};

// Logs how the daemon task ended when it did not end well.
asio::awaitable<void> watch_daemon(DaemonTask task)
{
    auto result = co_await task.receive();
    if (!result) log::error(log::karvo, "karvo crashed: the daemon task ended without a result");
    else if (!*result) log::error(log::karvo, "karvo stopped: " + result->error().to_string());
}

// One io_context run by a pool of threads that lives as long as this object.
class Runtime {
public:
    ~Runtime()
    {
        work_.reset();
        ctx_.stop();
        for (auto& t : threads_) t.join();
    }

    Result<void> start(unsigned threads)
    {
        try {
            for (unsigned i = 0; i < threads; ++i) {
                threads_.emplace_back([this] {
                    set_thread_name("karvo-runtime");
                    ctx_.run();
                });
            }
        } catch (const std::system_error& e) {
            return Error::msg(std::string("cannot start the runtime's threads: ") + e.what());
        }
        return {};
    }

    asio::io_context& context() { return ctx_; }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
    std::vector<std::thread> threads_;
};

using Started = std::promise<Result<DaemonTask>>;

asio::awaitable<void> start_daemon(std::filesystem::path dir, Sender<daemon::Cmd> cmd_tx, Receiver<daemon::Cmd> cmd_rx,
                                   daemon::StatusWriter status, std::shared_ptr<Started> started)
{
    mesh::Options mesh_options;
    auto task = co_await start(dir, false, cmd_tx, std::move(cmd_rx), std::move(status), std::move(mesh_options));
    started->set_value(std::move(task));
}

}  // namespace

Result<void> run_tray(const std::filesystem::path& dir)
{
    auto [cmd_tx, cmd_rx] = channel<daemon::Cmd>(daemon::cmd_capacity);
    auto [writer, reader] = watch(daemon::Status{});

    Runtime runtime;
    KARVO_TRY(runtime.start(std::max(1u, std::thread::hardware_concurrency())));

    auto started = std::make_shared<Started>();
    auto done = started->get_future();
    asio::co_spawn(runtime.context(), start_daemon(dir, cmd_tx, std::move(cmd_rx), std::move(writer), started),
                   [started](std::exception_ptr e) {
                       if (e) started->set_value(Error::msg("starting karvo failed: " + describe(e)));
                   });
    auto task = done.get();
    if (!task) return task.error();
    TaskGroup daemon_task;
    daemon_task.spawn(runtime.context().get_executor(), watch_daemon(std::move(*task)), "daemon watcher");

    auto r = tray::run(runtime.context().get_executor(), cmd_tx, std::move(reader));
    // Quitting sent Quit; the daemon gets a moment to close its connections and stop its threads.
    if (!r) cmd_tx.try_send(daemon::Cmd{daemon::cmd::Quit{}});
    if (!daemon_task.wait_blocking(quit_grace)) log::warn(log::karvo, "the daemon did not stop in time; leaving anyway");
    return r;
}

}  // namespace karvo
