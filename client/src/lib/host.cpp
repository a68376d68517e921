#include "lib/host.hpp"

#include "base/fd_limit.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "control/client.hpp"
#include "control/server.hpp"
#include "relay/address.hpp"
#include "state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>

namespace karvo {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// How long an interrupted daemon gets to shut down (the mesh closes its connections) before the
// host returns all the same.
constexpr std::chrono::seconds shutdown_grace{5};

// KARVO_REFRESH_INTERVAL: how often, in seconds (1 to 3600), the device asks the coordination
// server for the account's devices; 20 when unset. Anything else is ignored with a warning.
std::optional<std::chrono::milliseconds> refresh_interval_setting()
{
    const char* text = std::getenv("KARVO_REFRESH_INTERVAL");
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 3600) {
        log::warn(log::karvo, "KARVO_REFRESH_INTERVAL must be a number of seconds from 1 to 3600; using 20");
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

// The daemon task: the sync loop, then the control server stops and its connections end.
asio::awaitable<Result<void>> run_then_stop(daemon::LoopInputs inputs, control::Server server)
{
    auto result = co_await daemon::run(std::move(inputs));
    if (!co_await server.stop(shutdown_grace)) log::warn(log::karvo, "the control server did not stop in time");
    co_return result;
}

}  // namespace

asio::awaitable<Result<DaemonTask>> start(std::filesystem::path dir, bool headless, Sender<daemon::Cmd> cmd_tx,
                                          Receiver<daemon::Cmd> cmd_rx, daemon::StatusWriter status,
                                          mesh::Options mesh_options)
{
    // One daemon per state directory: the lock is held for the daemon's whole life (it goes with the
    // daemon task's end, or with the process), so no file that can go stale or a listener that never
    // answers decides it. Never deleted.
    KARVO_CO_TRY_ASSIGN(auto lock, state::try_lock_file(dir / "daemon.lock"));
    if (!lock) co_return Error::msg("karvo is already running for " + dir.string());

    // The relay every device of the account uses, if any; read once, here, and handed to the mesh.
    if (!mesh_options.endpoint.relay) {
        KARVO_CO_TRY_ASSIGN(auto relay_at, relay::configured_relay());
        if (relay_at) {
            mesh::endpoint::RelayConfig rc;
            rc.address = std::move(*relay_at);
            mesh_options.endpoint.relay = std::move(rc);
        }
    }

    std::optional<clip::Pair> board;
    if (headless) {
        board.emplace(clip::virtual_());
    } else {
        KARVO_CO_TRY_ASSIGN(auto desktop, clip::system());
        board.emplace(std::move(desktop));
    }
    auto& clipboard = *board;
    auto history = std::make_shared<daemon::History>();
    auto writer = std::make_shared<daemon::StatusWriter>(std::move(status));
    if (auto raised = raise_open_file_limit(); !raised)
        log::warn(log::karvo, "could not raise the limit of open files: " + raised.error().to_string());
    KARVO_CO_TRY_ASSIGN(auto server, co_await control::start(dir, clipboard.clipboard, cmd_tx, writer->subscribe(), history,
                                                             control::Options{}));

    auto [done_tx, done_rx] = oneshot<Result<void>>();
    daemon::LoopInputs inputs{dir,     headless, clipboard.clipboard, std::move(clipboard.changes),
                              history, std::move(cmd_rx), writer,      std::move(mesh_options)};
    auto ex = co_await asio::this_coro::executor;
    inputs.pool = ex;
    if (auto every = refresh_interval_setting()) inputs.refresh_interval = *every;
    // The loop runs on a strand of its own; the mesh, the control server and the rest on the pool.
    asio::co_spawn(asio::make_strand(ex), run_then_stop(std::move(inputs), std::move(server)),
                   [done = std::make_shared<OneShotSender<Result<void>>>(std::move(done_tx)),
                    lock = std::make_shared<state::FileLock>(std::move(*lock)),
                    // The clipboard thread is stopped and joined once the daemon task has ended.
                    worker = std::shared_ptr<clip::Worker>(std::move(clipboard.worker))](std::exception_ptr e, Result<void> r) {
                       if (e) r = Error::msg("the daemon task failed: " + describe(e));
                       std::move(*done).send(std::move(r));
                   });
    co_return DaemonTask(std::move(done_rx));
}

asio::awaitable<Result<void>> headless_host(std::filesystem::path dir, bool headless)
{
    auto [cmd_tx, cmd_rx] = channel<daemon::Cmd>(daemon::cmd_capacity);
    auto [status, reader] = watch(daemon::Status{});
    // (No default arguments on coroutines: g++ 12 copies such a default bitwise into the frame.)
    mesh::Options mesh_options;
    KARVO_CO_TRY_ASSIGN(auto task,
                        co_await start(dir, headless, cmd_tx, std::move(cmd_rx), std::move(status), std::move(mesh_options)));

    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    // (If the interrupt wins a race with the task's end, the host reports success either way.)
    auto first = co_await (task.receive() || signals.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
        auto result = std::get<0>(std::move(first));
        if (!result) co_return Error::msg("the daemon task ended without a result");
        co_return std::move(*result);
    }
    daemon::Cmd quit = daemon::cmd::Quit{};
    co_await cmd_tx.async_send(std::move(quit));
    asio::steady_timer grace(co_await asio::this_coro::executor, shutdown_grace);
    auto ended = co_await (task.receive() || grace.async_wait(asio::use_awaitable));
    if (ended.index() == 1) log::warn(log::karvo, "the daemon did not stop in time; leaving anyway");
    co_return Result<void>{};
}

}  // namespace karvo
