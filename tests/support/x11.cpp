/*
 * Starts a private Xvfb and plays both sides of the X clipboard protocol through xcb for tests.
 * Xvfb launches the server, optionally through a prefix command, and learns its display number
 * from what -displayfd writes to the captured stdout; restart reuses that number. TestOwner's Impl
 * takes CLIPBOARD in its constructor, and a thread then answers SelectionRequest events one at a
 * time through serve_one until SelectionClear arrives or the stop flag is set.
 * abandon_incremental_read acts as a requestor that reads only the INCR announcement, waits for
 * the first piece and then leaves. Each helper opens a Client connection of its own.
 */
#include "support/x11.hpp"

#include <xcb/xcb.h>

#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace karvo::test {

using namespace std::chrono_literals;

namespace {

// xcb allocates replies and events with malloc, so they must be released with free, not delete.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Round-trips to the server; only_if_exists is 0, so the atom is created if absent. A null reply
// (connection error) becomes an exception.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name)
{
    Ptr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    if (!r) throw std::runtime_error("cannot intern " + name);
    return r->atom;
}

// A connection to $DISPLAY with an unmapped window that sees its property changes.
struct Client {
    xcb_connection_t* c = nullptr;
    xcb_window_t win = 0;
    xcb_atom_t clipboard = 0;

    // Uses the first screen of the setup. The 1x1 window is never mapped; it only serves as owner
    // or requestor window, and PROPERTY_CHANGE makes PropertyNotify arrive, which the incremental
    // read waits on.
    Client()
    {
        int screen = 0;
        c = xcb_connect(nullptr, &screen);
        // xcb_connect returns an error connection rather than null, and that object must still be
        // disconnected.
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            throw std::runtime_error("cannot connect to the X display");
        }
        auto* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        win = xcb_generate_id(c);
        std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, root->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          root->root_visual, XCB_CW_EVENT_MASK, &mask);
        clipboard = intern(c, "CLIPBOARD");
    }
    ~Client() { close(); }
    // Nulling `c` makes a later call, including the destructor's after an early close, do nothing.
    void close()
    {
        if (c) xcb_disconnect(c);
        c = nullptr;
    }

    // The next event, waiting at most `limit`.
    Ptr<xcb_generic_event_t> next(std::chrono::milliseconds limit)
    {
        // Queued requests must reach the server first, or the awaited reply event may never be
        // produced.
        xcb_flush(c);
        auto end = std::chrono::steady_clock::now() + limit;
        // Queued events come first; otherwise poll waits on the socket for the time left. For
        // example, with a 50ms limit and 30ms already gone, poll waits at most 20ms before the
        // loop checks again.
        for (;;) {
            if (Ptr<xcb_generic_event_t> ev{xcb_poll_for_event(c)}) return ev;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The remainder rounds down to whole milliseconds, so under 1ms left ends the wait
            // with null instead of polling with zero.
            if (left.count() <= 0 || xcb_connection_has_error(c)) return nullptr;
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }
};

}  // namespace

// Starts at once, on a display number the server picks.
Xvfb::Xvfb(std::vector<std::string> prefix) : prefix_(std::move(prefix)) { start({}); }

// On `display` (":N"), or on a free one of the server's choice when empty.
void Xvfb::start(const std::string& display)
{
    auto argv = prefix_;
    argv.push_back("/usr/bin/Xvfb");
    if (!display.empty()) argv.push_back(display);
    // "-displayfd 1" makes Xvfb write its display number to stdout, which the Process sends to
    // xvfb.out.
    for (const char* a : {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"}) argv.push_back(a);
    proc_ = std::make_unique<Process>(argv, RunOptions{}, dir_ / "xvfb.err", dir_ / "xvfb.out");
    // The server writes its display number once it accepts clients.
    if (!eventually([&] { return read_file(dir_ / "xvfb.out").find('\n') != std::string::npos; }, 30s))
        throw std::runtime_error("Xvfb did not start: " + read_file(dir_ / "xvfb.err"));
    auto out = read_file(dir_ / "xvfb.out");
    // For example, "99\n" in xvfb.out gives ":99".
    display_ = ":" + out.substr(0, out.find('\n'));
}

void Xvfb::restart()
{
    stop();
    // Passing the saved ":N" binds the new server to the same number, so clients keep their
    // DISPLAY.
    start(display_);
}

void Xvfb::stop()
{
    // Does nothing when no server runs, so stop() followed by the destructor is fine.
    if (!proc_) return;
    // TERM lets the server remove its lock file and socket.
    proc_->signal(SIGTERM);
    proc_->wait(10s);
    proc_.reset();
}

Xvfb::~Xvfb() { stop(); }

struct TestOwner::Impl {
    OwnerOptions o;
    Client x;
    // Members initialize in declaration order, so `x` is connected before these atoms are interned
    // with x.c.
    xcb_atom_t targets = intern(x.c, "TARGETS"), utf8 = intern(x.c, "UTF8_STRING");
    std::map<xcb_atom_t, std::string> extra;

    explicit Impl(OwnerOptions options) : o(std::move(options))
    {
        // A repeated extra name keeps its last value. Setting the owner has no reply, so the owner
        // is read back to confirm it took.
        for (const auto& [name, value] : o.extra) extra[intern(x.c, name)] = value;
        xcb_set_selection_owner(x.c, x.win, x.clipboard, XCB_CURRENT_TIME);
        Ptr<xcb_get_selection_owner_reply_t> r(
            xcb_get_selection_owner_reply(x.c, xcb_get_selection_owner(x.c, x.clipboard), nullptr));
        if (!r || r->owner != x.win) throw std::runtime_error("the test owner did not get the clipboard");
    }

    bool answer(xcb_atom_t target, xcb_window_t requestor, xcb_atom_t property)
    {
        auto put = [&](xcb_atom_t type, const std::string& bytes) {
            xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                static_cast<std::uint32_t>(bytes.size()), bytes.data());
            return true;
        };
        // The TARGETS list holds 32-bit atoms: TARGETS, then UTF8_STRING unless latin1_only, then
        // STRING, then the extras in atom order. With defaults and one extra: {TARGETS,
        // UTF8_STRING, STRING, extra}.
        if (target == targets) {
            if (!o.answer_targets) return false;
            std::vector<xcb_atom_t> list{targets};
            if (o.list_text) {
                if (!o.latin1_only) list.push_back(utf8);
                list.push_back(XCB_ATOM_STRING);
            }
            for (const auto& e : extra) list.push_back(e.first);
            xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
            return true;
        }
        // STRING is served even when list_text leaves it out of TARGETS; extras are always typed
        // STRING.
        if (target == XCB_ATOM_STRING) return put(XCB_ATOM_STRING, o.text);
        if (target == utf8 && !o.latin1_only) return put(utf8, o.text);
        if (auto it = extra.find(target); it != extra.end()) return put(XCB_ATOM_STRING, it->second);
        return false;
    }

    // False once the selection is lost.
    bool serve_one()
    {
        // The 50ms wait also bounds how long the destructor waits for the thread to see stop_.
        auto ev = x.next(50ms);
        if (!ev) return true;
        // The mask clears the bit X sets on events delivered through SendEvent, so those are
        // handled too.
        auto type = ev->response_type & 0x7f;
        if (type == XCB_SELECTION_CLEAR) return false;
        if (type != XCB_SELECTION_REQUEST) return true;
        const auto& e = reinterpret_cast<const xcb_selection_request_event_t&>(*ev);
        // A requestor that passes property None gets the data in a property named after the
        // target.
        xcb_atom_t property = e.property == XCB_NONE ? e.target : e.property;
        bool ok = answer(e.target, e.requestor, property);
        // xcb_send_event takes a raw 32-byte event, hence the zero-filled buffer.
        char buf[32] = {};
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = e.time;
        n.requestor = e.requestor;
        n.selection = e.selection;
        n.target = e.target;
        // Property None tells the requestor the conversion was refused.
        n.property = ok ? property : XCB_NONE;
        std::memcpy(buf, &n, sizeof n);
        xcb_send_event(x.c, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, buf);
        xcb_flush(x.c);
        return true;
    }
};

TestOwner::TestOwner(OwnerOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    // impl_ is built, and the clipboard owned, before the thread starts; the destructor sets stop_
    // and joins before impl_ is destroyed.
    thread_ = std::thread([this] {
        while (!stop_ && impl_->serve_one()) {}
    });
}

TestOwner::~TestOwner()
{
    stop_ = true;
    thread_.join();
}

struct AbandonedRead {
    Client x;
};

std::pair<bool, std::shared_ptr<AbandonedRead>> abandon_incremental_read(bool disconnect)
{
    auto r = std::make_shared<AbandonedRead>();
    auto& x = r->x;
    xcb_atom_t utf8 = intern(x.c, "UTF8_STRING"), incr = intern(x.c, "INCR"), prop = intern(x.c, "TEST_ABANDONED");
    xcb_convert_selection(x.c, x.win, x.clipboard, utf8, prop, XCB_CURRENT_TIME);
    auto take = [&]() {
        // Deleting on read (delete=1) is what asks the owner for the next piece.
        Ptr<xcb_get_property_reply_t> p(xcb_get_property_reply(
            x.c, xcb_get_property(x.c, 1, x.win, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
        return p;
    };
    // Waits up to 10s in 100ms steps; events that do not match are dropped.
    auto wait_for = [&](auto pred) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end)
            if (auto ev = x.next(100ms); ev && pred(*ev)) return true;
        return false;
    };
    bool notified =
        wait_for([](const xcb_generic_event_t& ev) { return (ev.response_type & 0x7f) == XCB_SELECTION_NOTIFY; });
    auto first = notified ? take() : nullptr;  // deleting the announcement asks for the first piece
    bool incremental = first && first->type == incr;
    if (incremental) {
        // The first piece is written but never read, so the owner keeps waiting for its deletion.
        wait_for([&](const xcb_generic_event_t& ev) {
            if ((ev.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
            return e.atom == prop && e.state == XCB_PROPERTY_NEW_VALUE;
        });
    }
    // Closing destroys the window; otherwise the returned pointer keeps the connection open.
    if (disconnect) x.close();
    return {incremental, r};
}

}  // namespace karvo::test
