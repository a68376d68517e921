// The tray app's event loop and the tray host that runs it beside the daemon.
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "lib/host.hpp"
#include "tray/tray.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace karvo::tray {

namespace asio = boost::asio;

namespace {

// The way into the event loop from other threads; posts are refused once the loop has ended.
class Mailbox {
public:
    explicit Mailbox(Platform& platform) : platform_(&platform) {}

    bool post(std::function<void()> fn)
    {
        std::lock_guard lock(m_);
        if (!platform_) return false;
        platform_->post(std::move(fn));
        return true;
    }

    void close()
    {
        std::lock_guard lock(m_);
        platform_ = nullptr;
    }

private:
    std::mutex m_;
    Platform* platform_;
};

// The event loop's state and handler; lives on the main thread.
class App {
public:
    App(Platform& platform, Sender<daemon::Cmd> cmds, daemon::LinkOpener open_link)
        : platform_(platform), cmds_(std::move(cmds)), open_link_(std::move(open_link))
    {
    }

    void started()
    {
        auto shown = platform_.create_icon(icon(false), first_tooltip, menu(latest_));
        if (shown) has_icon_ = true;
        else log::error(log::karvo, "tray icon: " + shown.error().to_string());
    }

    void handle(UserEvent event)
    {
        if (auto* changed = std::get_if<StatusChanged>(&event)) show(std::move(changed->status));
        else clicked(std::get<MenuClicked>(event).id);
    }

private:
    void show(daemon::Status s)
    {
        if (has_icon_) {
            platform_.set_menu(menu(s));
            platform_.set_tooltip(tooltip(s));
            platform_.set_picture(icon(s.user && !s.paused));
        }
        latest_ = std::move(s);
    }

    // Acts on the latest status; toggles ask for the opposite of what the daemon last reported,
    // whatever the menu's check mark shows.
    void clicked(const std::string& id)
    {
        namespace cmd = daemon::cmd;
        const auto& s = latest_;
        if (id == "login") return send(cmd::Login{});
        if (id == "continue-login") {
            if (s.login_url) open(*s.login_url);
            return;
        }
        if (id == "pause") return send(cmd::Pause{!s.paused});
        if (id == "agent-read") return send(cmd::AgentAccess{!s.agent_read, s.agent_write});
        if (id == "agent-write") return send(cmd::AgentAccess{s.agent_read, !s.agent_write});
        if (id == "console") return open(s.console_url ? *s.console_url : s.server + "/admin");
        if (id == "logout") return send(cmd::Logout{});
        if (id == "quit") {
            send(cmd::Quit{});
            platform_.remove_icon();
            has_icon_ = false;
            platform_.exit(0);
        }
    }

    // Waits for room in the queue; a daemon that is gone drops the command.
    void send(daemon::Cmd cmd) { cmds_.send_blocking(std::move(cmd)); }

    void open(const std::string& url)
    {
        if (auto r = open_link_(url); !r) log::debug(log::karvo, "opening a link failed: " + r.error().to_string());
    }

    Platform& platform_;
    Sender<daemon::Cmd> cmds_;
    daemon::LinkOpener open_link_;
    daemon::Status latest_;
    bool has_icon_ = false;
};

// Posts the status to the loop at once and after every change, until the loop or the writer is gone.
asio::awaitable<void> follow_status(daemon::StatusReader reader, std::shared_ptr<Mailbox> mailbox, App* app)
{
    for (;;) {
        auto status = reader.borrow();
        bool posted = mailbox->post([app, status = std::move(status)]() mutable {
            app->handle(StatusChanged{std::move(status)});
        });
        if (!posted) co_return;
        if (!co_await reader.changed()) co_return;
    }
}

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

int event_loop(Platform& platform, asio::any_io_executor runtime, Sender<daemon::Cmd> cmds, daemon::StatusReader status,
               daemon::LinkOpener open_link)
{
    App app(platform, std::move(cmds), std::move(open_link));
    platform.on_click([&platform, &app](const std::string& id) {
        platform.post([&app, id] { app.handle(MenuClicked{id}); });
    });
    auto mailbox = std::make_shared<Mailbox>(platform);
    asio::co_spawn(runtime, follow_status(std::move(status), mailbox, &app), asio::detached);
    int code = platform.run([&app] { app.started(); });
    mailbox->close();
    return code;
}

Result<void> run(asio::any_io_executor runtime, Sender<daemon::Cmd> cmds, daemon::StatusReader status)
{
    KARVO_TRY_ASSIGN(auto platform, open_platform());
    int code = event_loop(*platform, std::move(runtime), std::move(cmds), std::move(status), daemon::open_in_browser);
    // The daemon's tasks end with the process; nothing waits for them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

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
    asio::co_spawn(runtime.context(), watch_daemon(std::move(*task)), asio::detached);

    return run(runtime.context().get_executor(), cmd_tx, std::move(reader));
}

}  // namespace karvo::tray
