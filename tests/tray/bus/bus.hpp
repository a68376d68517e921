// Test helpers for the tray on a session bus: a stand-in system tray (the StatusNotifierWatcher)
// and a client that reads and clicks the menu the way a tray host does.
#pragma once

#include "daemon/status.hpp"
#include "daemon/daemon.hpp"
#include "tray/platform.hpp"
#include "tray/sdbus.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace karvo::test {

// Owns org.kde.StatusNotifierWatcher on the session bus and records every item that registers.
class Watcher {
public:
    Watcher();
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    std::vector<std::string> registered();
    // Waits for the first item to register; "" when none has within 30 s, or once `give_up` is true.
    std::string first_item(const std::function<bool()>& give_up = {});

private:
    static int on_register(sd_bus_message* m, void* self, sd_bus_error* error);
    static const sd_bus_vtable vtable[];

    tray::sdbus::Bus bus_;
    tray::sdbus::Slot slot_;
    std::mutex m_;
    std::vector<std::string> items_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One entry of a dbusmenu layout, as GetLayout reports it.
struct MenuNode {
    using Value = std::variant<std::string, bool, std::int32_t>;
    std::int32_t id = 0;
    std::map<std::string, Value> props;
    std::vector<MenuNode> children;

    std::string text(const std::string& key) const;  // "" when absent
    // The entry whose label (without dbusmenu's "_" escape) is `label`, searched depth first; null if none.
    const MenuNode* find(const std::string& label) const;
};

// The layout as the tray's own menu model, so it compares with tray::menu (ids are not on the bus).
tray::Menu as_menu(const MenuNode& root);
tray::Menu without_ids(tray::Menu menu);

// A reply: the error name and message when the call failed.
struct CallResult {
    int r = 0;
    std::string error_name;
    std::string error_message;
    tray::sdbus::Message reply;
    bool ok() const { return r >= 0; }
};

// Talks to one StatusNotifierItem.
class ItemClient {
public:
    explicit ItemClient(std::string service);

    MenuNode layout();
    std::uint32_t revision();
    void click(std::int32_t id);
    // Clicks the entry with this label in the current layout; false when there is none.
    bool click(const std::string& label);
    // The labels of the top level, unescaped.
    std::string first_label();

    std::string string_property(const char* name);
    std::string tooltip();
    std::vector<std::uint8_t> pixmap_argb();  // the first image's bytes; checks it is 32 × 32

    // A raw call on the menu object with arguments appended by `append`.
    CallResult call_menu(const char* member, const std::function<int(sd_bus_message*)>& append);

    sd_bus* bus() { return bus_.get(); }
    const std::string& service() const { return service_; }

private:
    tray::sdbus::Message item_property(const char* name, const char* type);

    tray::sdbus::Bus bus_;
    std::string service_;
};

// Whether anybody owns this name on the session bus.
bool name_has_owner(const std::string& name);

// A command as a short text: "login", "pause true", "agent-access read=false write=true", "quit", ….
std::string describe(const daemon::Cmd& cmd);

// A status for the tests: a signed-in device "desk" with three peers, or a signed-out one.
daemon::Status signed_out_status();
daemon::Status signed_in_status();

// The tray's event loop on this platform's tray, on a thread of its own, fed by the test's own
// command queue and status cell (no daemon); links it opens are recorded.
class TrayLoop {
public:
    explicit TrayLoop(daemon::Status initial);
    ~TrayLoop();
    TrayLoop(const TrayLoop&) = delete;
    TrayLoop& operator=(const TrayLoop&) = delete;

    void publish(daemon::Status status) { writer_->send(std::move(status)); }
    // What the daemon's end looks like to the tray: no status writer, no command reader.
    void end_daemon()
    {
        writer_.reset();
        commands_.reset();
    }
    // The next command, described; nullopt when none comes within 10 s.
    std::optional<std::string> next_command();
    std::vector<std::string> opened_links();
    // Runs `fn` on the loop's thread.
    void post(std::function<void()> fn) { platform_->post(std::move(fn)); }
    // The loop's exit code once it has ended.
    int join();

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread runtime_;
    std::unique_ptr<tray::Platform> platform_;
    std::optional<daemon::StatusWriter> writer_;
    Receiver<daemon::Cmd> commands_;
    std::mutex m_;
    std::vector<std::string> links_;
    int code_ = -1;
    std::thread loop_;
};

}  // namespace karvo::test
