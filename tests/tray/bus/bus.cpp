/*
 * Test-side D-Bus peers for the tray on the session bus. Watcher stands in for the
 * StatusNotifierWatcher, records registrations and serves its bus from its own thread. ItemClient
 * makes synchronous calls on a connection of its own to read and click the dbusmenu at /MenuBar
 * and to read item properties. read_node parses GetLayout replies into a MenuNode tree, which
 * as_menu and without_ids turn into a tray::Menu comparable with tray::menu's output. TrayLoop
 * runs tray::event_loop on a thread, with an asio runtime thread, a command channel the test reads
 * and a status watch the test writes.
 */
#include "tray/bus/bus.hpp"

#include "support/support.hpp"
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace karvo::test {

using tray::Item;
using tray::Menu;
namespace sdbus = tray::sdbus;

namespace {

sdbus::Bus open_bus()
{
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) throw std::runtime_error("no session bus (run the tray tests under dbus-run-session)");
    // The timeout is in microseconds, so 10s; a stuck call fails instead of hanging the test.
    sd_bus_set_method_call_timeout(bus, 10'000'000);
    return sdbus::Bus(bus);
}

void check(int r, const char* what)
{
    // sd-bus reports errors as negative errno values, so -r is the code to describe.
    if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
}

// Turns each "__" into "_" and keeps a lone "_": "beta__box" gives "beta_box", and "a___b" gives
// "a__b".
std::string unescape(const std::string& label)
{
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        out += label[i];
        if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') ++i;
    }
    return out;
}

// Reads one (ia{sv}av) struct at the current position: the id, then a property dictionary, then
// children, each child read recursively. Only string, bool and int32 values are accepted; any
// other type throws.
MenuNode read_node(sd_bus_message* m)
{
    MenuNode node;
    check(sd_bus_message_enter_container(m, 'r', "ia{sv}av"), "layout entry");
    check(sd_bus_message_read(m, "i", &node.id), "layout id");
    check(sd_bus_message_enter_container(m, 'a', "{sv}"), "layout properties");
    // enter_container returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        check(sd_bus_message_read(m, "s", &key), "property name");
        // A variant can only be entered with its contents signature, so it is peeked first.
        check(sd_bus_message_peek_type(m, nullptr, &contents), "property type");
        std::string sig = contents;
        check(sd_bus_message_enter_container(m, 'v', contents), "property value");
        if (sig == "s") {
            const char* s = nullptr;
            check(sd_bus_message_read(m, "s", &s), "string");
            node.props[key] = std::string(s);
        } else if (sig == "b") {
            int b = 0;
            check(sd_bus_message_read(m, "b", &b), "bool");
            node.props[key] = b != 0;
        } else if (sig == "i") {
            std::int32_t i = 0;
            check(sd_bus_message_read(m, "i", &i), "int");
            node.props[key] = i;
        } else {
            throw std::runtime_error("unexpected property type " + sig + " of " + key);
        }
        check(sd_bus_message_exit_container(m), "value end");
        check(sd_bus_message_exit_container(m), "entry end");
    }
    check(sd_bus_message_exit_container(m), "properties end");
    check(sd_bus_message_enter_container(m, 'a', "v"), "children");
    // Each child is a variant wrapping the same struct signature.
    while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
        node.children.push_back(read_node(m));
        check(sd_bus_message_exit_container(m), "child end");
    }
    check(sd_bus_message_exit_container(m), "children end");
    check(sd_bus_message_exit_container(m), "entry end");
    return node;
}

}  // namespace

// --- Watcher ---

const sd_bus_vtable Watcher::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &Watcher::on_register, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_VTABLE_END,
};

Watcher::Watcher() : bus_(open_bus())
{
    sd_bus_slot* slot = nullptr;
    // The object lives until slot_ is released; `this` is the userdata on_register receives.
    check(sd_bus_add_object_vtable(bus_.get(), &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable,
                                   this),
          "watcher object");
    slot_.reset(slot);
    check(sd_bus_request_name(bus_.get(), "org.kde.StatusNotifierWatcher", 0), "watcher name");
    thread_ = std::thread([this] {
        // Drains every pending message, then waits at most 50ms, so the destructor's join returns
        // soon after stop_ is set.
        while (!stop_) {
            while (sd_bus_process(bus_.get(), nullptr) > 0) {
            }
            sd_bus_wait(bus_.get(), 50'000);
        }
    });
}

Watcher::~Watcher()
{
    stop_ = true;
    thread_.join();
}

// Polls for up to 30s. It returns the first registered item, or an empty string when give_up
// returns true first or time runs out.
std::string Watcher::first_item(const std::function<bool()>& give_up)
{
    std::string service;
    eventually([&] {
        auto items = registered();
        if (!items.empty()) service = items.front();
        return !service.empty() || (give_up && give_up());
    }, std::chrono::seconds(30));
    return service;
}

std::vector<std::string> Watcher::registered()
{
    // A copy under the lock, because on_register appends from the watcher thread.
    std::lock_guard lock(m_);
    return items_;
}

// Runs on the watcher thread. A repeated registration is appended again. A negative return from
// reading the argument reaches sd-bus as the handler's error.
int Watcher::on_register(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<Watcher*>(userdata);
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    {
        std::lock_guard lock(self->m_);
        self->items_.emplace_back(service);
    }
    sd_bus_emit_signal(self->bus_.get(), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                       "StatusNotifierItemRegistered", "s", service);
    return sd_bus_reply_method_return(m, "");
}

// --- MenuNode ---

std::string MenuNode::text(const std::string& key) const
{
    auto it = props.find(key);
    // Empty for a missing key and for a value that is not a string.
    if (it == props.end()) return {};
    auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : std::string{};
}

// Depth-first in menu order; a node is tested before its submenu and the root is never matched, so
// the first match in display order wins.
const MenuNode* MenuNode::find(const std::string& label) const
{
    for (const auto& c : children) {
        if (unescape(c.text("label")) == label) return &c;
        if (const auto* inner = c.find(label)) return inner;
    }
    return nullptr;
}

// Converts only what the tests compare: no ids; `enabled` defaults to true when absent, and
// separators carry no label. A submenu flag overrides a checkmark.
Menu as_menu(const MenuNode& root)
{
    Menu out;
    for (const auto& c : root.children) {
        Item it;
        auto flag = [&](const char* key, bool fallback) {
            auto p = c.props.find(key);
            return p == c.props.end() ? fallback : std::get<bool>(p->second);
        };
        if (c.text("type") == "separator") {
            it.kind = Item::Kind::separator;
        } else {
            it.label = unescape(c.text("label"));
            it.enabled = flag("enabled", true);
            if (c.text("toggle-type") == "checkmark") {
                it.kind = Item::Kind::check;
                it.checked = std::get<std::int32_t>(c.props.at("toggle-state")) == 1;
            }
            if (c.text("children-display") == "submenu") {
                it.kind = Item::Kind::submenu;
                it.children = as_menu(c);
            }
        }
        out.push_back(std::move(it));
    }
    return out;
}

// Clears ids at every level so menus compare by content alone.
Menu without_ids(Menu menu)
{
    for (auto& it : menu) {
        it.id.clear();
        it.children = without_ids(std::move(it.children));
    }
    return menu;
}

// --- ItemClient ---

ItemClient::ItemClient(std::string service) : bus_(open_bus()), service_(std::move(service)) {}

// Timeout 0 means the bus default, 10s from open_bus. The call and reply messages are owned and
// freed. r keeps sd_bus_call's result, and the error's name and message are kept when set.
CallResult ItemClient::call_menu(const char* member, const std::function<int(sd_bus_message*)>& append)
{
    CallResult out;
    sd_bus_message* call = nullptr;
    check(sd_bus_message_new_method_call(bus_.get(), &call, service_.c_str(), "/MenuBar", "com.canonical.dbusmenu", member),
          "new call");
    sdbus::Message owned(call);
    check(append(call), "arguments");
    sdbus::CallError error;
    sd_bus_message* reply = nullptr;
    out.r = sd_bus_call(bus_.get(), call, 0, error.get(), &reply);
    out.reply.reset(reply);
    if (sd_bus_error_is_set(error.get())) {
        out.error_name = error.e.name;
        out.error_message = error.e.message ? error.e.message : "";
    }
    return out;
}

MenuNode ItemClient::layout()
{
    // Arguments: parent id 0, depth -1 for the whole tree, and no property names, meaning all
    // properties. The reply's revision comes before the tree and is read only to skip it.
    auto res = call_menu("GetLayout", [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", 0, -1, 0); });
    if (!res.ok()) throw std::runtime_error("GetLayout failed: " + res.error_message);
    std::uint32_t revision = 0;
    check(sd_bus_message_read(res.reply.get(), "u", &revision), "revision");
    return read_node(res.reply.get());
}

std::uint32_t ItemClient::revision()
{
    // Depth 0 returns only the root; only the revision is wanted.
    auto res = call_menu("GetLayout", [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", 0, 0, 0); });
    if (!res.ok()) throw std::runtime_error("GetLayout failed: " + res.error_message);
    std::uint32_t revision = 0;
    check(sd_bus_message_read(res.reply.get(), "u", &revision), "revision");
    return revision;
}

void ItemClient::click(std::int32_t id)
{
    auto res = call_menu("Event", [id](sd_bus_message* m) {
        // Arguments: item id, event "clicked", data as variant int 0, timestamp 0.
        return sd_bus_message_append(m, "isvu", id, "clicked", "i", 0, 0u);
    });
    if (!res.ok()) throw std::runtime_error("Event failed: " + res.error_message);
}

bool ItemClient::click(const std::string& label)
{
    // A fresh layout, so the id clicked belongs to the menu currently shown.
    auto root = layout();
    const auto* node = root.find(label);
    if (!node) return false;
    click(node->id);
    return true;
}

std::string ItemClient::first_label()
{
    auto root = layout();
    // Empty when the menu has no items.
    return root.children.empty() ? std::string{} : unescape(root.children.front().text("label"));
}

std::string ItemClient::string_property(const char* name)
{
    sdbus::CallError error;
    char* value = nullptr;
    int r = sd_bus_get_property_string(bus_.get(), service_.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                       name, error.get(), &value);
    if (r < 0) throw std::runtime_error(std::string("reading ") + name + " failed");
    // sd-bus allocates the string with malloc, so it is copied before being freed.
    std::string out = value;
    std::free(value);
    return out;
}

sdbus::Message ItemClient::item_property(const char* name, const char* type)
{
    sdbus::CallError error;
    sd_bus_message* reply = nullptr;
    // (The reply comes with its variant already entered.)
    int r = sd_bus_get_property(bus_.get(), service_.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", name,
                                error.get(), &reply, type);
    if (r < 0) throw std::runtime_error(std::string("reading ") + name + " failed");
    return sdbus::Message(reply);
}

std::string ItemClient::tooltip()
{
    // The struct holds icon name, images, title and text; only the title is returned.
    auto owned = item_property("ToolTip", "(sa(iiay)ss)");
    auto* reply = owned.get();
    const char *icon = nullptr, *title = nullptr, *text = nullptr;
    check(sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss"), "tooltip");
    check(sd_bus_message_read(reply, "s", &icon), "tooltip icon");
    check(sd_bus_message_skip(reply, "a(iiay)"), "tooltip images");
    check(sd_bus_message_read(reply, "ss", &title, &text), "tooltip texts");
    return title;
}

// Reads the first pixmap only and expects it to be 32x32; the bytes are copied before the message
// is freed.
std::vector<std::uint8_t> ItemClient::pixmap_argb()
{
    auto owned = item_property("IconPixmap", "a(iiay)");
    auto* reply = owned.get();
    check(sd_bus_message_enter_container(reply, 'a', "(iiay)"), "pixmaps");
    check(sd_bus_message_enter_container(reply, 'r', "iiay"), "pixmap");
    std::int32_t w = 0, h = 0;
    check(sd_bus_message_read(reply, "ii", &w, &h), "pixmap size");
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
    const void* data = nullptr;
    std::size_t size = 0;
    check(sd_bus_message_read_array(reply, 'y', &data, &size), "pixmap bytes");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return {bytes, bytes + size};
}

bool name_has_owner(const std::string& name)
{
    auto bus = open_bus();
    sdbus::CallError error;
    sd_bus_message* reply = nullptr;
    // Asks the bus daemon itself; a failed call counts as no owner.
    int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", error.get(), &reply, "s", name.c_str());
    if (r < 0) return false;
    sdbus::Message owned(reply);
    int has = 0;
    sd_bus_message_read(reply, "b", &has);
    return has != 0;
}

// Formats a command as the tests write it: Pause{true} gives "pause true", and AgentAccess with
// both flags false gives "agent-access read=false write=false". Any other kind falls through to
// "quit".
std::string describe(const daemon::Cmd& cmd)
{
    namespace c = daemon::cmd;
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    if (std::holds_alternative<c::Login>(cmd)) {
        const auto& login = std::get<c::Login>(cmd);
        return std::string("login") + (login.server ? " server=" + *login.server : "") + (login.reply ? " with reply" : "");
    }
    if (std::holds_alternative<c::Logout>(cmd)) return "logout";
    if (auto* p = std::get_if<c::Pause>(&cmd)) return "pause " + flag(p->paused);
    if (auto* a = std::get_if<c::AgentAccess>(&cmd)) return "agent-access read=" + flag(a->read) + " write=" + flag(a->write);
    if (std::holds_alternative<c::AgentWrite>(cmd)) return "agent-write";
    return "quit";
}

daemon::Status signed_out_status()
{
    daemon::Status s;
    s.server = "http://coord.test";
    s.device = "desk";
    return s;
}

daemon::Status signed_in_status()
{
    auto s = signed_out_status();
    s.user = "ana_b@example.com";
    s.console_url = "http://coord.test/console/ana";
    s.peers = {{"Zed", "linux", true, true}, {"alpha", "windows", true, false}, {"beta_box", "linux", false, false}};
    s.agent_write = true;
    return s;
}

// --- TrayLoop ---

TrayLoop::TrayLoop(daemon::Status initial) : work_(boost::asio::make_work_guard(ctx_))
{
    // ctx_ runs here until the destructor releases the work guard that keeps run() from returning.
    runtime_ = std::thread([this] { ctx_.run(); });
    auto platform = tray::open_platform();
    if (!platform) throw std::runtime_error(platform.error().to_string());
    platform_ = std::move(*platform);
    // The test keeps the command receiver and the status writer; the sender and the status reader
    // move into the loop.
    auto [cmd_tx, cmd_rx] = channel<daemon::Cmd>(daemon::cmd_capacity);
    commands_ = std::move(cmd_rx);
    auto [writer, reader] = watch(std::move(initial));
    writer_.emplace(std::move(writer));
    loop_ = std::thread([this, cmds = std::move(cmd_tx), status = std::move(reader)]() mutable {
        code_ = tray::event_loop(*platform_, ctx_.get_executor(), std::move(cmds), std::move(status),
                                 [this](const std::string& url) -> Result<void> {
                                     std::lock_guard lock(m_);
                                     links_.push_back(url);
                                     return {};
                                 });
    });
}

// If the loop still runs, it is asked to exit with 1 and joined. Only then do the watch writer and
// work guard go, since event_loop uses the status reader and ctx_'s executor until it returns.
TrayLoop::~TrayLoop()
{
    if (loop_.joinable()) {
        platform_->post([p = platform_.get()] { p->exit(1); });
        loop_.join();
    }
    writer_.reset();  // ends the status watcher
    work_.reset();
    runtime_.join();
}

std::optional<std::string> TrayLoop::next_command()
{
    daemon::Cmd cmd;
    // Waits up to 10s; a timeout or a closed channel gives nullopt.
    if (commands_.receive_blocking(cmd, std::chrono::seconds(10)) != RecvStatus::ok) return std::nullopt;
    return describe(cmd);
}

std::vector<std::string> TrayLoop::opened_links()
{
    std::lock_guard lock(m_);
    return links_;
}

// Blocks until the event loop ends, for example after Quit; the destructor then finds the thread
// unjoinable and skips the exit request.
int TrayLoop::join()
{
    loop_.join();
    return code_;
}

}  // namespace karvo::test
