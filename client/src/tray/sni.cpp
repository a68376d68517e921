// The Linux tray: a StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus,
// written directly on sd-bus, and an event loop that polls the bus and an eventfd.
#include "base/log.hpp"
#include "tray/platform.hpp"
#include "tray/sdbus.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace karvo::tray {

namespace {

// Object paths and interface names served on the bus; the item's Menu property points hosts at
// menu_path.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_iface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* menu_iface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// Reported as both the item's Id and its Title.
constexpr const char* app_id = "karvo";
// A call the bus or the tray host leaves unanswered this long fails (sd-bus counts microseconds).
constexpr std::uint64_t method_call_timeout_us = 5'000'000;
// Unit factors that wait() uses to turn the monotonic clock and sd-bus deadlines into milliseconds
// for poll.
constexpr std::uint64_t us_per_s = 1'000'000, ns_per_us = 1000, us_per_ms = 1000;
// Pixels are four bytes: the picture holds R, G, B, A; the icon wants A, R, G, B.
constexpr std::size_t pixel_bytes = 4;
// Byte offsets of each channel within one pixel of Picture::rgba.
constexpr std::size_t red = 0, green = 1, blue = 2, alpha = 3;

// dbusmenu reads "_" as a mnemonic marker; a literal one is written twice.
std::string menu_label(const std::string& label)
{
    // Example: "Log_in" becomes "Log__in", which the host shows as "Log_in" with no mnemonic.
    std::string out;
    for (char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

using PropertyValue = std::variant<std::string, bool, std::int32_t>;
using Properties = std::vector<std::pair<const char*, PropertyValue>>;

// The menu as dbusmenu shows it: integer ids, 0 for the root. Items that report clicks keep their
// number across rebuilds, so a click on a menu that the host drew from an older layout still means
// the same action; every other item gets a fresh number each time.
class MenuTable {
public:
    // One entry of the table. item points into menu_, so it is valid only until the next rebuild.
    struct Node {
        const Item* item = nullptr;  // null for the root
        std::vector<std::int32_t> children;
    };

    // The root, id 0, exists even before the first rebuild, and rebuild creates it again after
    // clearing.
    MenuTable() { nodes_[0]; }
    // Nodes point into the table's own copy of the menu.
    MenuTable(const MenuTable&) = delete;
    MenuTable& operator=(const MenuTable&) = delete;

    // The menu is copied first so that node pointers refer to storage the table owns. Every old
    // node is then dropped and the tree is numbered again from the root. stable_ and next_ carry
    // over, which keeps click numbers fixed and fresh numbers moving forward.
    void rebuild(const Menu& menu)
    {
        menu_ = menu;
        nodes_.clear();
        nodes_[0].children = add(menu_);
    }

    // Returns null for an id the current layout lacks, such as one from a layout the host drew
    // before the last rebuild.
    const Node* find(std::int32_t id) const
    {
        auto it = nodes_.find(id);
        return it == nodes_.end() ? nullptr : &it->second;
    }

    // Builds the dbusmenu properties of one node. The root only declares that it has children, and
    // a separator only its type and visibility. Any other item gets its escaped label, its enabled
    // state and visibility, plus a checkmark toggle whose state is 1 or 0 for check items.
    static Properties properties(const Node& node)
    {
        Properties p;
        if (!node.item) {
            p.emplace_back("children-display", std::string("submenu"));
            return p;
        }
        const Item& it = *node.item;
        if (it.kind == Item::Kind::separator) {
            p.emplace_back("type", std::string("separator"));
            p.emplace_back("visible", true);
            return p;
        }
        p.emplace_back("label", menu_label(it.label));
        p.emplace_back("enabled", it.enabled);
        p.emplace_back("visible", true);
        if (it.kind == Item::Kind::check) {
            p.emplace_back("toggle-type", std::string("checkmark"));
            p.emplace_back("toggle-state", std::int32_t{it.checked ? 1 : 0});
        }
        // Submenu titles declare children-display so the host opens the children listed in the
        // layout.
        if (it.kind == Item::Kind::submenu) p.emplace_back("children-display", std::string("submenu"));
        return p;
    }

private:
    // Numbers below this come only from stable_; numbers from here up are handed out per rebuild.
    static constexpr std::int32_t first_fresh = 1000;

    // Numbers each item, records it in nodes_ and recurses into submenus depth first. Returns the
    // ids of this level in menu order, for the parent's children list.
    std::vector<std::int32_t> add(const std::vector<Item>& items)
    {
        std::vector<std::int32_t> ids;
        for (const auto& item : items) {
            std::int32_t id = number(item);
            nodes_[id].item = &item;
            ids.push_back(id);
            if (item.kind == Item::Kind::submenu) {
                auto children = add(item.children);
                nodes_[id].children = std::move(children);
            }
        }
        return ids;
    }

    // An item that reports clicks gets the number first given to its id: the first id seen gets 1,
    // the next new one 2, and so on. Once 999 ids are known, the next new id is stored with 1000.
    // That fails the below-first_fresh test, so it and every later new id fall through to fresh
    // numbers.
    std::int32_t number(const Item& item)
    {
        if (!item.id.empty() && item.kind != Item::Kind::separator && item.kind != Item::Kind::submenu) {
            auto [it, fresh] = stable_.try_emplace(item.id, static_cast<std::int32_t>(stable_.size() + 1));
            if (it->second < first_fresh) return it->second;
        }
        // Fresh numbers run upward from 1000 and go back to 1000 before reaching INT32_MAX, so the
        // counter never overflows.
        if (next_ == INT32_MAX) next_ = first_fresh;
        return next_++;
    }

    Menu menu_;
    // Keyed by dbusmenu id, with 0 as the root.
    std::unordered_map<std::int32_t, Node> nodes_;
    // Maps an item's id string to its stable number. It is kept for the table's lifetime, so these
    // numbers are the same in every rebuild.
    std::map<std::string, std::int32_t> stable_;
    std::int32_t next_ = first_fresh;
};

// Appends one value with the D-Bus type of its variant alternative. bool is passed as int because
// sd-bus takes an int for "b".
int append_value(sd_bus_message* m, const PropertyValue& v)
{
    if (auto* s = std::get_if<std::string>(&v)) return sd_bus_message_append(m, "s", s->c_str());
    if (auto* b = std::get_if<bool>(&v)) return sd_bus_message_append(m, "b", static_cast<int>(*b));
    return sd_bus_message_append(m, "i", std::get<std::int32_t>(v));
}

// The variant signature for a value, matching what append_value writes.
const char* signature_of(const PropertyValue& v)
{
    if (std::holds_alternative<std::string>(v)) return "s";
    if (std::holds_alternative<bool>(v)) return "b";
    return "i";
}

// Appends the a{sv} of a node's properties, only those named in `wanted` when it is not empty.
int append_properties(sd_bus_message* m, const MenuTable::Node& node, const std::vector<std::string>& wanted)
{
    // Each property becomes an {sv} entry whose variant carries the value's own signature. Any
    // sd-bus failure returns its negative code at once and leaves the message unfinished for the
    // caller to drop.
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0) return r;
    for (const auto& [name, value] : MenuTable::properties(node)) {
        // Names the host did not ask for are skipped; an empty list means every property.
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
        if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
        if ((r = sd_bus_message_append(m, "s", name)) < 0) return r;
        if ((r = sd_bus_message_open_container(m, 'v', signature_of(value))) < 0) return r;
        if ((r = append_value(m, value)) < 0) return r;
        if ((r = sd_bus_message_close_container(m)) < 0) return r;
        if ((r = sd_bus_message_close_container(m)) < 0) return r;
    }
    return sd_bus_message_close_container(m);
}

// Appends (ia{sv}av) for a node and its children down to `depth` levels (-1: all).
int append_layout(sd_bus_message* m, const MenuTable& table, std::int32_t id, int depth,
                  const std::vector<std::string>& wanted)
{
    // The id must be in the table: get_layout checks the parent, and each child id comes from the
    // same rebuild as its parent.
    const auto* node = table.find(id);
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(m, "i", id)) < 0) return r;
    if ((r = append_properties(m, *node, wanted)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0) return r;
    // Depth 0 gives the node with an empty children array. Each level down lowers a positive depth
    // by one, while -1 stays -1 and reaches every level. Example: depth 1 from the root lists the
    // top items, each with no children.
    if (depth != 0) {
        for (auto child : node->children) {
            // Each child is wrapped in a variant, as the av in the layout signature requires.
            if ((r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)")) < 0) return r;
            if ((r = append_layout(m, table, child, depth < 0 ? depth : depth - 1, wanted)) < 0) return r;
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
        }
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
}

// Appends every string of an as argument to out and leaves the reader just past the array.
int read_strings(sd_bus_message* m, std::vector<std::string>& out)
{
    int r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return r;
    const char* s = nullptr;
    while ((r = sd_bus_message_read(m, "s", &s)) > 0) out.emplace_back(s);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int read_ids(sd_bus_message* m, std::vector<std::int32_t>& out)
{
    const void* data = nullptr;
    std::size_t size = 0;
    // size comes back in bytes, hence the division below; an empty array gives size 0 and no ids.
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0) return r;
    const auto* ids = static_cast<const std::int32_t*>(data);
    out.assign(ids, ids + size / sizeof(std::int32_t));
    return 0;
}

// Sets an InvalidArgs error and returns its negative code; a handler returns that code so sd-bus
// sends the error reply.
int unknown_item(sd_bus_error* error, std::int32_t id)
{
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item with id %d", static_cast<int>(id));
}

// A file descriptor that closes itself.
class Fd {
public:
    // Owns the descriptor; a moved-from object holds -1 and closes nothing.
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// One connection to the session bus with the item and menu objects on it; dropping it removes the icon.
struct Connection {
    // Declared first so it is destroyed last, after the slots below. The slots hold the two object
    // vtables, the watcher match and the pending registration call.
    sdbus::Bus bus;
    sdbus::Slot item, menu, watcher_match, registration;
};

// The Linux Platform. One thread calls run(); other threads only call post, which queues under m_
// and bumps the eventfd so a sleeping poll wakes. Bus callbacks get this object as userdata, and
// conn_ is a member, so the connection never outlives it.
class SniTray final : public Platform {
public:
    explicit SniTray(Fd wake) : wake_(std::move(wake)) {}

    void post(std::function<void()> fn) override
    {
        {
            std::lock_guard lock(m_);
            // Queued under the lock; run_posted takes the whole queue at once.
            posted_.push_back(std::move(fn));
        }
        // Adds 1 to the eventfd counter, which wait() reads back to zero.
        std::uint64_t one = 1;
        // A full counter (never in practice) still leaves the fd readable, so the loop wakes anyway.
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }

    // Click handlers run only from posted functions, on the loop thread.
    void on_click(std::function<void(const std::string& id)> fn) override { click_ = std::move(fn); }

    // Each pass runs the queued functions, then drains the bus. It sleeps in poll only when
    // nothing was queued meanwhile, such as a click a bus handler posted during dispatch_bus. A
    // call to exit() from any step stops the loop at the next check.
    int run(std::function<void()> started) override
    {
        started();
        while (!exiting_) {
            run_posted();
            if (exiting_) break;
            dispatch_bus();
            if (exiting_) break;
            if (has_posted()) continue;
            wait();
        }
        return exit_code_;
    }

    // Only sets the flags. run returns after the step in progress, and run_posted skips the rest
    // of its batch.
    void exit(int code) override
    {
        exit_code_ = code;
        exiting_ = true;
    }

    // The picture, tooltip and menu are stored before connecting, so property reads served during
    // registration already see them. With a connection already open, the call only replaces these
    // values and emits no signal.
    Result<void> create_icon(const Picture& picture, const std::string& tooltip, const Menu& menu) override
    {
        picture_ = picture;
        tooltip_ = tooltip;
        table_.rebuild(menu);
        if (conn_) return {};
        auto conn = connect();
        if (!conn) return conn.error();
        conn_ = std::move(*conn);
        // A failed registration is only logged and create_icon still succeeds; a watcher that
        // later gains an owner triggers another attempt.
        register_item();
        return {};
    }

    // A new revision and LayoutUpdated for parent 0 make the host fetch the whole layout again
    // through GetLayout. Without a connection, only the table and the revision change.
    void set_menu(const Menu& menu) override
    {
        table_.rebuild(menu);
        ++revision_;
        if (conn_) sd_bus_emit_signal(conn_->bus.get(), menu_path, menu_iface, "LayoutUpdated", "ui", revision_, 0);
    }

    void set_tooltip(const std::string& tooltip) override
    {
        tooltip_ = tooltip;
        // NewToolTip carries no data; the host reads the ToolTip property again.
        if (conn_) sd_bus_emit_signal(conn_->bus.get(), item_path, item_iface, "NewToolTip", "");
    }

    void set_picture(const Picture& picture) override
    {
        picture_ = picture;
        // NewIcon carries no data; the host reads IconPixmap again.
        if (conn_) sd_bus_emit_signal(conn_->bus.get(), item_path, item_iface, "NewIcon", "");
    }

    // Leaving the bus takes our name away, and with it the icon.
    void remove_icon() override { conn_.reset(); }

private:
    // Opens a user-bus connection and checks that a StatusNotifierWatcher exists. It then takes a
    // per-process item name, serves both objects with this as their userdata, and follows the
    // watcher's ownership. On any failure it returns an error, and the partly filled Connection
    // releases whatever was already made.
    Result<Connection> connect()
    {
        Connection c;
        sd_bus* bus = nullptr;
        int r = sd_bus_open_user(&bus);
        if (r == -ENOMEDIUM)
            return Error::msg("cannot connect to the D-Bus session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
        if (r < 0) return sdbus::call_failed("cannot connect to the D-Bus session bus", r, nullptr);
        c.bus.reset(bus);
        // Applies to every blocking call on this connection, including NameHasOwner below.
        sd_bus_set_method_call_timeout(bus, method_call_timeout_us);

        {
            sdbus::CallError error;
            sd_bus_message* reply = nullptr;
            r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", error.get(), &reply, "s", watcher_name);
            if (r < 0) return sdbus::call_failed("the D-Bus session bus did not answer", r, error.get());
            // Owns the reply so that every return path below releases it.
            sdbus::Message owned(reply);
            int present = 0;
            if ((r = sd_bus_message_read(reply, "b", &present)) < 0)
                return sdbus::call_failed("the D-Bus session bus did not answer", r, nullptr);
            // With no watcher there is no host to show the item, so the tray fails here instead of
            // waiting.
            if (!present) return Error::msg("no system tray on this desktop (nothing owns org.kde.StatusNotifierWatcher)");
        }

        // Example: process 4242 takes org.kde.StatusNotifierItem-4242-1.
        service_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        // Flags 0 ask neither to replace another owner nor to queue for the name.
        if ((r = sd_bus_request_name(bus, service_.c_str(), 0)) < 0)
            return sdbus::call_failed("cannot take the bus name " + service_, r, nullptr);

        sd_bus_slot* slot = nullptr;
        // Passing this as userdata is how the static handlers reach the tray.
        if ((r = sd_bus_add_object_vtable(bus, &slot, item_path, item_iface, item_vtable, this)) < 0)
            return sdbus::call_failed("cannot serve the tray icon on the bus", r, nullptr);
        c.item.reset(slot);
        if ((r = sd_bus_add_object_vtable(bus, &slot, menu_path, menu_iface, menu_vtable, this)) < 0)
            return sdbus::call_failed("cannot serve the tray menu on the bus", r, nullptr);
        c.menu.reset(slot);
        // A tray that restarts gets the icon again.
        const char* rule =
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";
        // Fires when the watcher's name changes owner; on_watcher_changed registers again when a
        // new owner appears.
        if ((r = sd_bus_add_match(bus, &slot, rule, &SniTray::on_watcher_changed, this)) < 0)
            return sdbus::call_failed("cannot follow the system tray on the bus", r, nullptr);
        c.watcher_match.reset(slot);
        return c;
    }

    // Asks the watcher to show the item; its answer comes back through the loop.
    void register_item()
    {
        sd_bus_slot* slot = nullptr;
        // The call is asynchronous, so the loop never blocks on the watcher; the answer reaches
        // on_registered during a later sd_bus_process.
        int r = sd_bus_call_method_async(conn_->bus.get(), &slot, watcher_name, watcher_path, watcher_name,
                                         "RegisterStatusNotifierItem", &SniTray::on_registered, this, "s",
                                         service_.c_str());
        if (r < 0) {
            log::error(log::karvo, "tray icon: " + sdbus::call_failed("cannot register with the system tray", r, nullptr).to_string());
            return;
        }
        // Storing the slot ties the pending call to this connection; a new registration replaces
        // the slot of the previous one.
        conn_->registration.reset(slot);
    }

    // Only an error reply is acted on, by logging it. -EIO is only a fallback, since call_failed
    // prefers the error's own text.
    static int on_registered(sd_bus_message* reply, void*, sd_bus_error*)
    {
        if (const sd_bus_error* e = sd_bus_message_get_error(reply))
            log::error(log::karvo, "tray icon: " + sdbus::call_failed("the system tray refused the icon", -EIO, e).to_string());
        return 0;
    }

    // The arguments are the name, the old owner and the new owner. An empty new owner means the
    // watcher went away, and nothing is done until one appears. An unreadable message is ignored.
    static int on_watcher_changed(sd_bus_message* m, void* self, sd_bus_error*)
    {
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        if (new_owner && *new_owner) static_cast<SniTray*>(self)->register_item();
        return 0;
    }

    // --- the StatusNotifierItem ---

    static int item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* userdata, sd_bus_error*)
    {
        // One handler serves every item property by name; any name not listed gets -ENOENT.
        auto* self = static_cast<SniTray*>(userdata);
        std::string_view p = property;
        if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
        if (p == "Id" || p == "Title") return sd_bus_message_append(reply, "s", app_id);
        if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
        // The icon names are empty; the picture is given only as pixels, through IconPixmap.
        if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName")
            return sd_bus_message_append(reply, "s", "");
        if (p == "Menu") return sd_bus_message_append(reply, "o", menu_path);
        if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
        if (p == "IconPixmap") return self->append_pixmap(reply);
        if (p == "ToolTip") {
            // ToolTip is (icon name, pixmaps, title, text). Here that is no icon name, an empty
            // pixmap array (the 0 is its element count), tooltip_ as the title and empty text.
            int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
            if (r < 0) return r;
            if ((r = sd_bus_message_append(reply, "sa(iiay)ss", "", 0, self->tooltip_.c_str(), "")) < 0) return r;
            return sd_bus_message_close_container(reply);
        }
        return -ENOENT;
    }

    // a(iiay): one 32 × 32 image in ARGB32, each pixel's bytes in network order (A, R, G, B).
    int append_pixmap(sd_bus_message* reply) const
    {
        // Example: the RGBA pixel 10, 20, 30, 255 is written as 255, 10, 20, 30. The loop bound
        // stops at the last whole pixel.
        std::vector<std::uint8_t> argb(picture_.rgba.size());
        for (std::size_t i = 0; i + pixel_bytes <= argb.size(); i += pixel_bytes) {
            argb[i] = picture_.rgba[i + alpha];
            argb[i + 1] = picture_.rgba[i + red];
            argb[i + 2] = picture_.rgba[i + green];
            argb[i + 3] = picture_.rgba[i + blue];
        }
        int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
        if (r < 0) return r;
        if ((r = sd_bus_message_open_container(reply, 'r', "iiay")) < 0) return r;
        // Width and height come from Picture::size, whatever the length of rgba.
        if ((r = sd_bus_message_append(reply, "ii", Picture::size, Picture::size)) < 0) return r;
        if ((r = sd_bus_message_append_array(reply, 'y', argb.data(), argb.size())) < 0) return r;
        if ((r = sd_bus_message_close_container(reply)) < 0) return r;
        return sd_bus_message_close_container(reply);
    }

    // Activate, SecondaryActivate, ContextMenu and Scroll: the menu is all there is.
    static int item_ignored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

    // --- com.canonical.dbusmenu ---

    static int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                             sd_bus_error*)
    {
        std::string_view p = property;
        // The menu object reports dbusmenu version 3; IconThemePath is an empty string array
        // (count 0).
        if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
        if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
        if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
        if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
        return -ENOENT;
    }

    // Reads the parent, depth and property names, checks the parent, then answers with the current
    // revision and that subtree. Any negative depth counts as unlimited. The handler builds and
    // sends its own reply and returns the result of sd_bus_send.
    static int get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        auto* self = static_cast<SniTray*>(userdata);
        std::int32_t parent = 0, depth = 0;
        int r = sd_bus_message_read(m, "ii", &parent, &depth);
        if (r < 0) return r;
        std::vector<std::string> wanted;
        if ((r = read_strings(m, wanted)) < 0) return r;
        // A host may still hold ids from an older layout; an id that is no longer in the table
        // gets InvalidArgs.
        if (!self->table_.find(parent)) return unknown_item(error, parent);

        sd_bus_message* reply = nullptr;
        if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
        sdbus::Message owned(reply);
        if ((r = sd_bus_message_append(reply, "u", self->revision_)) < 0) return r;
        if ((r = append_layout(reply, self->table_, parent, depth < 0 ? -1 : depth, wanted)) < 0) return r;
        return sd_bus_send(nullptr, reply, nullptr);
    }

    // Answers only the ids still in the table, each with the wanted properties; an empty id list
    // gives an empty array.
    static int get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<SniTray*>(userdata);
        std::vector<std::int32_t> ids;
        std::vector<std::string> wanted;
        int r = read_ids(m, ids);
        if (r < 0) return r;
        if ((r = read_strings(m, wanted)) < 0) return r;

        sd_bus_message* reply = nullptr;
        if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
        sdbus::Message owned(reply);
        if ((r = sd_bus_message_open_container(reply, 'a', "(ia{sv})")) < 0) return r;
        for (auto id : ids) {
            const auto* node = self->table_.find(id);
            if (!node) continue;  // items that are gone are left out
            if ((r = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0) return r;
            if ((r = sd_bus_message_append(reply, "i", id)) < 0) return r;
            if ((r = append_properties(reply, *node, wanted)) < 0) return r;
            if ((r = sd_bus_message_close_container(reply)) < 0) return r;
        }
        if ((r = sd_bus_message_close_container(reply)) < 0) return r;
        return sd_bus_send(nullptr, reply, nullptr);
    }

    // Looks the name up in the node's own property list. A property the node lacks, such as
    // toggle-state on a plain action, is an InvalidArgs error rather than a default.
    static int get_property(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        auto* self = static_cast<SniTray*>(userdata);
        std::int32_t id = 0;
        const char* name = nullptr;
        int r = sd_bus_message_read(m, "is", &id, &name);
        if (r < 0) return r;
        const auto* node = self->table_.find(id);
        if (!node) return unknown_item(error, id);
        for (const auto& [key, value] : MenuTable::properties(*node)) {
            if (std::strcmp(key, name) != 0) continue;
            sd_bus_message* reply = nullptr;
            if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
            sdbus::Message owned(reply);
            if ((r = sd_bus_message_open_container(reply, 'v', signature_of(value))) < 0) return r;
            if ((r = append_value(reply, value)) < 0) return r;
            if ((r = sd_bus_message_close_container(reply)) < 0) return r;
            return sd_bus_send(nullptr, reply, nullptr);
        }
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property \"%s\"",
                                 static_cast<int>(id), name);
    }

    // Reads one (isvu) event into `id`; `known` tells whether the item exists. A click is handed to
    // the loop, never run inside the bus's dispatch.
    static int read_event(SniTray* self, sd_bus_message* m, std::int32_t& id, bool& known)
    {
        const char* type = nullptr;
        std::uint32_t timestamp = 0;
        int r = sd_bus_message_read(m, "is", &id, &type);
        if (r < 0) return r;
        // The event's data variant is skipped unread.
        if ((r = sd_bus_message_skip(m, "v")) < 0) return r;
        if ((r = sd_bus_message_read(m, "u", &timestamp)) < 0) return r;
        const auto* node = self->table_.find(id);
        known = node != nullptr;
        // Only enabled items that have a click id react, and only to "clicked"; other event types
        // and informational lines are acknowledged and dropped. The id string is copied into the
        // posted function because set_menu may rebuild the table, freeing the node, before that
        // function runs.
        if (node && node->item && node->item->enabled && !node->item->id.empty() && std::string_view(type) == "clicked") {
            self->post([self, item = node->item->id] {
                if (self->click_) self->click_(item);
            });
        }
        return 0;
    }

    // The reply is empty on success; an id missing from the table is an error.
    static int event(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        std::int32_t id = 0;
        bool known = false;
        int r = read_event(static_cast<SniTray*>(userdata), m, id, known);
        if (r < 0) return r;
        if (!known) return unknown_item(error, id);
        return sd_bus_reply_method_return(m, "");
    }

    // Handles each event as Event does and collects the ids that are not in the table; the reply
    // lists them. The call fails only when every event named a missing item. Example: events for
    // ids 3 and 1042, where only 3 exists, reply with [1042]. Two missing ids give an error, and
    // no events give an empty reply.
    static int event_group(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        auto* self = static_cast<SniTray*>(userdata);
        std::vector<std::int32_t> unknown;
        std::size_t count = 0;
        int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
        if (r < 0) return r;
        // Entering returns 0 when no structs are left, which ends the loop.
        while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
            std::int32_t id = 0;
            bool known = false;
            if ((r = read_event(self, m, id, known)) < 0) return r;
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
            ++count;
            if (!known) unknown.push_back(id);
        }
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        if (count > 0 && unknown.size() == count)
            return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "none of the %zu menu items exist", count);

        sd_bus_message* reply = nullptr;
        if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
        sdbus::Message owned(reply);
        // append_array takes a byte size, hence the element count times four.
        if ((r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t))) < 0)
            return r;
        return sd_bus_send(nullptr, reply, nullptr);
    }

    // Always answers false, since every change resends the whole layout and opening a menu needs
    // no refresh.
    static int about_to_show(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        std::int32_t id = 0;
        int r = sd_bus_message_read(m, "i", &id);
        if (r < 0) return r;
        if (!static_cast<SniTray*>(userdata)->table_.find(id)) return unknown_item(error, id);
        return sd_bus_reply_method_return(m, "b", 0);
    }

    // No item ever needs an update, so updatesNeeded is empty; idErrors lists the ids not in the
    // table.
    static int about_to_show_group(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<SniTray*>(userdata);
        std::vector<std::int32_t> ids, unknown;
        int r = read_ids(m, ids);
        if (r < 0) return r;
        for (auto id : ids)
            if (!self->table_.find(id)) unknown.push_back(id);
        sd_bus_message* reply = nullptr;
        if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
        sdbus::Message owned(reply);
        if ((r = sd_bus_message_append_array(reply, 'i', nullptr, 0)) < 0) return r;
        if ((r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t))) < 0)
            return r;
        return sd_bus_send(nullptr, reply, nullptr);
    }

    // --- the loop ---

    bool has_posted()
    {
        std::lock_guard lock(m_);
        return !posted_.empty();
    }

    void run_posted()
    {
        // Swapping takes the whole queue under the lock and runs it with the lock released, so the
        // functions may call post. Anything they queue runs on the next pass.
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(m_);
            batch.swap(posted_);
        }
        // After exit() the rest of this batch is dropped.
        while (!batch.empty() && !exiting_) {
            auto fn = std::move(batch.front());
            batch.pop_front();
            fn();
        }
    }

    void dispatch_bus()
    {
        // sd_bus_process handles at most one message or timeout per call and returns a positive
        // value while more may follow, so it is called until it returns 0.
        while (conn_ && !exiting_) {
            int r = sd_bus_process(conn_->bus.get(), nullptr);
            if (r == 0) return;
            // A negative code leaves the connection unusable, so it is dropped. That ends this
            // loop and removes the icon, and later set_ calls do nothing while conn_ is empty.
            if (r < 0) {
                log::error(log::karvo, "tray icon: lost the D-Bus session bus: " + Error::from_errno(-r).to_string());
                conn_.reset();
            }
        }
    }

    // Sleeps until the eventfd or the bus is readable, or the bus's next deadline arrives. Without
    // a connection only the eventfd is watched, with no timeout.
    void wait()
    {
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
        int timeout_ms = -1;
        if (conn_) {
            sd_bus* bus = conn_->bus.get();
            fds[1].fd = sd_bus_get_fd(bus);
            int events = sd_bus_get_events(bus);
            // Watches whatever events sd-bus currently asks for, such as POLLOUT while outgoing
            // messages wait.
            fds[1].events = static_cast<short>(events > 0 ? events : 0);
            std::uint64_t until = 0;
            // UINT64_MAX means no deadline; otherwise until is an absolute CLOCK_MONOTONIC time in
            // microseconds.
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * us_per_s +
                                       static_cast<std::uint64_t>(now.tv_nsec) / ns_per_us;
                // Rounds up to whole milliseconds so poll does not wake just before the deadline
                // and spin. Example: 1500 µs left gives (1500 + 999) / 1000 = 2 ms, and a deadline
                // already past gives 0.
                std::uint64_t left_ms = until > now_us ? (until - now_us + us_per_ms - 1) / us_per_ms : 0;
                timeout_ms = static_cast<int>(std::min<std::uint64_t>(left_ms, INT_MAX));
            }
        }
        // A poll error or interruption just returns, and run's loop tries again.
        int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            // Reading resets the counter to zero, so the fd stays quiet until the next post.
            // Because the fd is non-blocking, an empty counter makes the read fail instead of
            // block.
            [[maybe_unused]] auto got = ::read(wake_.get(), &count, sizeof count);
        }
    }

    static const sd_bus_vtable item_vtable[];
    static const sd_bus_vtable menu_vtable[];

    // post writes to it from any thread; wait reads it on the loop thread.
    Fd wake_;
    // Guards posted_; the other fields are used from the loop thread.
    std::mutex m_;
    std::deque<std::function<void()>> posted_;
    std::function<void(const std::string&)> click_;
    bool exiting_ = false;
    int exit_code_ = 0;

    // Empty before create_icon, after remove_icon and after the bus is lost; every use of the bus
    // checks it first.
    std::optional<Connection> conn_;
    // The bus name taken in connect and sent to the watcher at each registration.
    std::string service_;
    Picture picture_;
    std::string tooltip_;
    MenuTable table_;
    // Sent with LayoutUpdated and in GetLayout replies; it starts at 1 and grows with each
    // set_menu.
    std::uint32_t revision_ = 1;
};

// The StatusNotifierItem object. Fixed properties are CONST, while IconPixmap and ToolTip change
// and are announced by the NewIcon and NewToolTip signals.
const sd_bus_vtable SniTray::item_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_EXPLICIT),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_EXPLICIT),
    SD_BUS_PROPERTY("Menu", "o", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", &SniTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD_WITH_NAMES("Activate", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", , &SniTray::item_ignored, 0),
    SD_BUS_METHOD_WITH_NAMES("SecondaryActivate", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", , &SniTray::item_ignored, 0),
    SD_BUS_METHOD_WITH_NAMES("ContextMenu", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", , &SniTray::item_ignored, 0),
    SD_BUS_METHOD_WITH_NAMES("Scroll", "is", SD_BUS_PARAM(delta) SD_BUS_PARAM(orientation), "", ,
                             &SniTray::item_ignored, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL_WITH_NAMES("NewStatus", "s", SD_BUS_PARAM(status), 0),
    SD_BUS_VTABLE_END,
};

// The dbusmenu object; each method's reply is built by the handler named in its entry.
const sd_bus_vtable SniTray::menu_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", &SniTray::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", &SniTray::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &SniTray::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", &SniTray::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD_WITH_NAMES("GetLayout", "iias", SD_BUS_PARAM(parentId) SD_BUS_PARAM(recursionDepth) SD_BUS_PARAM(propertyNames),
                             "u(ia{sv}av)", SD_BUS_PARAM(revision) SD_BUS_PARAM(layout), &SniTray::get_layout, 0),
    SD_BUS_METHOD_WITH_NAMES("GetGroupProperties", "aias", SD_BUS_PARAM(ids) SD_BUS_PARAM(propertyNames),
                             "a(ia{sv})", SD_BUS_PARAM(properties), &SniTray::get_group_properties, 0),
    SD_BUS_METHOD_WITH_NAMES("GetProperty", "is", SD_BUS_PARAM(id) SD_BUS_PARAM(name), "v", SD_BUS_PARAM(value),
                             &SniTray::get_property, 0),
    SD_BUS_METHOD_WITH_NAMES("Event", "isvu", SD_BUS_PARAM(id) SD_BUS_PARAM(eventId) SD_BUS_PARAM(data) SD_BUS_PARAM(timestamp),
                             "", , &SniTray::event, 0),
    SD_BUS_METHOD_WITH_NAMES("EventGroup", "a(isvu)", SD_BUS_PARAM(events), "ai", SD_BUS_PARAM(idErrors),
                             &SniTray::event_group, 0),
    SD_BUS_METHOD_WITH_NAMES("AboutToShow", "i", SD_BUS_PARAM(id), "b", SD_BUS_PARAM(needUpdate), &SniTray::about_to_show, 0),
    SD_BUS_METHOD_WITH_NAMES("AboutToShowGroup", "ai", SD_BUS_PARAM(ids), "aiai", SD_BUS_PARAM(updatesNeeded) SD_BUS_PARAM(idErrors),
                             &SniTray::about_to_show_group, 0),
    SD_BUS_SIGNAL_WITH_NAMES("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", SD_BUS_PARAM(updatedProps) SD_BUS_PARAM(removedProps), 0),
    SD_BUS_SIGNAL_WITH_NAMES("LayoutUpdated", "ui", SD_BUS_PARAM(revision) SD_BUS_PARAM(parent), 0),
    SD_BUS_SIGNAL_WITH_NAMES("ItemActivationRequested", "iu", SD_BUS_PARAM(id) SD_BUS_PARAM(timestamp), 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

Result<std::unique_ptr<Platform>> open_platform()
{
    // The counter starts at 0, so the first poll sleeps until a post. The fd is non-blocking so
    // that the read in wait never stalls.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Error::from_errno(errno).context("cannot make the tray's event loop");
    return std::unique_ptr<Platform>(std::make_unique<SniTray>(Fd(fd)));
}

}  // namespace karvo::tray
