// The tray app's event loop.
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "tray/tray.hpp"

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

// How long the tray waits for its status watcher at the end.
constexpr std::chrono::seconds task_grace{2};

}  // namespace

int event_loop(Platform& platform, asio::any_io_executor runtime, Sender<daemon::Cmd> cmds, daemon::StatusReader status,
               daemon::LinkOpener open_link)
{
    App app(platform, std::move(cmds), std::move(open_link));
    platform.on_click([&platform, &app](const std::string& id) {
        platform.post([&app, id] { app.handle(MenuClicked{id}); });
    });
    auto mailbox = std::make_shared<Mailbox>(platform);
    TaskGroup watchers;
    watchers.spawn(runtime, follow_status(std::move(status), mailbox, &app), "tray status");
    int code = platform.run([&app] { app.started(); });
    mailbox->close();
    watchers.close();
    if (!watchers.wait_blocking(task_grace)) log::warn(log::karvo, "the tray's status watcher did not end in time");
    return code;
}

Result<void> run(asio::any_io_executor runtime, Sender<daemon::Cmd> cmds, daemon::StatusReader status)
{
    KARVO_TRY_ASSIGN(auto platform, open_platform());
    int code = event_loop(*platform, std::move(runtime), std::move(cmds), std::move(status), daemon::open_in_browser);
    if (code != 0) return Error::msg("the tray's event loop ended with status " + std::to_string(code));
    return {};
}

}  // namespace karvo::tray
