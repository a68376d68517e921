/*
 * Runs the real tray::run with no daemon, over a fixed signed-in status, and prints each command
 * it sends on standard output. A runtime thread drives the io_context and a printer thread drains
 * the command channel. The teardown order matters: the sender is dropped first so the printer can
 * end, and the work guard is released before the context stops.
 */
#include "tray/bus/child.hpp"

#include "base/log.hpp"
#include "tray/bus/bus.hpp"
#include "tray/tray.hpp"

#include <cstdio>

namespace karvo::test {

int tray_child()
{
    log::install(log::Filter::default_filter());
    auto [cmd_tx, cmd_rx] = channel<daemon::Cmd>(daemon::cmd_capacity);
    auto [writer, reader] = watch(signed_in_status());
    boost::asio::io_context ctx;
    auto work = boost::asio::make_work_guard(ctx);
    std::thread runtime([&ctx] { ctx.run(); });
    std::thread printer([commands = std::move(cmd_rx)]() mutable {
        daemon::Cmd cmd;
        while (commands.receive_blocking(cmd) == RecvStatus::ok) {
            std::printf("%s\n", describe(cmd).c_str());
            std::fflush(stdout);
        }
    });
    auto r = tray::run(ctx.get_executor(), cmd_tx, std::move(reader));
    if (!r) std::fputs(r.error().report().c_str(), stderr);
    cmd_tx.reset();  // the printer ends once every sender is gone
    printer.join();
    // The work guard is dropped only after the printer has joined, so the runtime thread keeps the
    // context running until then.
    work.reset();
    ctx.stop();
    runtime.join();
    return r ? 0 : 1;
}

}  // namespace karvo::test
