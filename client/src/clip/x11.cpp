// The X11 desktop clipboard over XCB: the CLIPBOARD selection (never PRIMARY), read by converting it
// and served to other programs while we own it.
//
// Everything happens on the clipboard thread, over one connection and one unmapped window of our own.
// Whatever the thread waits for (the owner's answer to a conversion, the next piece of an incremental
// transfer, a request from the rest of the system), it keeps handling events in the meantime, so
// requests for our own selection are always served, also to another instance reading from us while
// we read from it.
//
// Change detection: XFixes tells us of every new owner of CLIPBOARD (and of owners that go away), which
// wakes the wait at once; a read fetches the text from its owner only after such an event, and the
// shared watcher does not poll. Without XFixes, every 350 ms poll of the watcher fetches the text again.
//
// The wait for a request sleeps in poll() on the X connection and on the request queue's pollable
// descriptor, which every request and the close of the queue make readable; so an event or a request
// wakes it at once and an idle thread hardly ever wakes. The descriptor belongs to
// the queue, not to us: the last sender, as it goes, may still be ringing it after this thread has ended.
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "clip/clipboard.hpp"
#include "clip/desktops.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace karvo::clip {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One conversion (or one step of an incremental transfer) from another program, and an incremental
// send to a requestor, may stay silent for transfer::silence; a whole read takes at most
// transfer::read_budget, and texts over transfer::max_read_bytes are not read.
using transfer::max_read_bytes;
using transfer::read_budget;
constexpr auto transfer_budget = transfer::silence;
// Properties on our window that conversions take turns with, so a late answer to an abandoned
// conversion cannot land in the one being read.
constexpr std::size_t transfer_properties = 4;

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Latin-1 bytes of a UTF-8 text; nullopt when a character lies outside Latin-1.
std::optional<std::string> utf8_to_latin1(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = utf8::next(s, i);
        if (c > 0xff) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string display_name()
{
    const char* d = std::getenv("DISPLAY");
    return d ? d : "";
}

class X11Desktop final : public Desktop {
public:
    static Result<std::unique_ptr<Desktop>> open();
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    Read read() override;
    Result<void> write(const std::string& text) override;
    RecvStatus wait(Receiver<Set>& requests, Set& out, std::chrono::milliseconds timeout) override;
    bool lost() const override { return broken(); }
    bool told_of_changes() const override { return xfixes_; }

private:
    struct Atoms {
        xcb_atom_t clipboard, targets, timestamp, utf8_string, text, incr, password_hint, exclude_monitoring,
            viewer_ignore, time_probe;
        std::array<xcb_atom_t, transfer_properties> transfer;
    };
    // The text we own the selection with.
    struct Owned {
        std::shared_ptr<const std::string> utf8;
        std::shared_ptr<const std::string> latin1;  // null when the text is not representable in Latin-1
        xcb_timestamp_t since = XCB_CURRENT_TIME;
    };
    // An incremental send to a requestor, advanced each time it deletes the property.
    struct Send {
        xcb_window_t requestor;
        xcb_atom_t property, type;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        Clock::time_point deadline;
    };
    // The answer to one conversion.
    struct Conversion {
        enum Status { ok, refused, timed_out } status = refused;
        xcb_atom_t type = XCB_NONE;
        std::uint8_t format = 0;
        std::string data;
    };

    explicit X11Desktop(xcb_connection_t* c) : c_(c) {}

    bool broken() const { return xcb_connection_has_error(c_) != 0; }
    void note_broken();

    // Events.
    void handle(const xcb_generic_event_t& ev);
    void pump();
    bool await_event(Clock::time_point deadline, const std::function<bool(const xcb_generic_event_t&)>& want);
    bool sleep_until_readable(Clock::time_point until, int request_fd = -1);
    Clock::time_point next_wakeup(Clock::time_point until) const;

    // Serving our selection.
    void serve(const xcb_selection_request_event_t& e);
    bool answer(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
    void put_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                  std::shared_ptr<const std::string> data);
    void advance(Send& s);
    void drop_sends(const std::function<bool(const Send&)>& which);
    void reap_sends();

    // Reading another program's selection.
    Read fetch();
    Read fetch_text(Clock::time_point deadline);
    Conversion convert(xcb_atom_t target, Clock::time_point read_deadline);
    Conversion receive_incr(xcb_atom_t property, Clock::time_point read_deadline);
    std::optional<Conversion> take_property(xcb_atom_t property);
    xcb_window_t selection_owner();
    std::string atom_name(xcb_atom_t atom);
    xcb_timestamp_t server_time();

    xcb_connection_t* c_;
    xcb_window_t win_ = XCB_NONE;
    Atoms atoms_{};
    bool xfixes_ = false;
    std::uint8_t xfixes_event_ = 0;
    std::size_t chunk_ = 0;  // bytes per piece of an incremental send; larger texts are sent in pieces
    std::size_t next_transfer_ = 0;
    std::optional<Owned> owned_;
    std::vector<Send> sends_;
    bool stale_ = true;  // the selection may have changed since the last read
    bool broken_noted_ = false;
    bool request_fd_failed_ = false;  // noted once
};

Result<std::unique_ptr<Desktop>> X11Desktop::open()
{
    auto name = display_name();
    auto no_display = [&]() {
        return Error::msg(
            name.empty() ? std::string("cannot open the X display: DISPLAY is not set; set DISPLAY, or run "
                                       "`karvo daemon --headless`")
                         : "cannot open the X display \"" + name + "\": set DISPLAY, or run `karvo daemon --headless`");
    };
    if (name.empty()) return no_display();
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return no_display();
    }
    std::unique_ptr<X11Desktop> d(new X11Desktop(c));

    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return Error::msg("the X display \"" + name + "\" has no screen " + std::to_string(screen_number));
    const xcb_screen_t* screen = it.data;

    d->win_ = xcb_generate_id(c);
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, d->win_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);

    // Without BIG-REQUESTS no request may exceed the setup's limit (given in units of 4 bytes); pieces of a
    // quarter of it keep every property change well inside it.
    std::size_t max_request_bytes = std::size_t{setup->maximum_request_length} * 4;
    d->chunk_ = std::max<std::size_t>(4096, max_request_bytes / 4 & ~std::size_t{3});

    const char* names[] = {"CLIPBOARD",
                           "TARGETS",
                           "TIMESTAMP",
                           "UTF8_STRING",
                           "TEXT",
                           "INCR",
                           "x-kde-passwordManagerHint",
                           "ExcludeClipboardContentFromMonitorProcessing",
                           "Clipboard Viewer Ignore",
                           "KARVO_TIME",
                           "KARVO_SELECTION_0",
                           "KARVO_SELECTION_1",
                           "KARVO_SELECTION_2",
                           "KARVO_SELECTION_3"};
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const char* n : names) cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(n)), n));
    std::vector<xcb_atom_t> got;
    for (auto& cookie : cookies) {
        Ptr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
        if (!r) return Error::msg("the X display \"" + name + "\" did not answer");
        got.push_back(r->atom);
    }
    auto& a = d->atoms_;
    a.clipboard = got[0];
    a.targets = got[1];
    a.timestamp = got[2];
    a.utf8_string = got[3];
    a.text = got[4];
    a.incr = got[5];
    a.password_hint = got[6];
    a.exclude_monitoring = got[7];
    a.viewer_ignore = got[8];
    a.time_probe = got[9];
    for (std::size_t i = 0; i < transfer_properties; ++i) a.transfer[i] = got[10 + i];

    if (const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
        Ptr<xcb_xfixes_query_version_reply_t> v(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        if (v && v->major_version >= 1) {
            d->xfixes_ = true;
            d->xfixes_event_ = ext->first_event;
            xcb_xfixes_select_selection_input(c, d->win_, a.clipboard,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
    }
    if (!d->xfixes_) log::info(log::clip, "the X server has no XFixes; the clipboard is read on every poll");
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return no_display();
    return std::unique_ptr<Desktop>(std::move(d));
}

X11Desktop::~X11Desktop() { xcb_disconnect(c_); }

void X11Desktop::note_broken()
{
    if (broken_noted_) return;
    broken_noted_ = true;
    owned_.reset();
    sends_.clear();
    log::debug(log::clip, "the connection to the X display broke");
}

// ---- events ----

void X11Desktop::handle(const xcb_generic_event_t& ev)
{
    std::uint8_t type = ev.response_type & 0x7f;
    if (type == 0) {
        // An error of a request we did not wait for; requests to requestors' windows fail this way
        // when the window is gone.
        const auto& e = reinterpret_cast<const xcb_generic_error_t&>(ev);
        if (e.error_code == XCB_WINDOW) drop_sends([&](const Send& s) { return s.requestor == e.resource_id; });
        return;
    }
    if (xfixes_ && type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto& e = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(ev);
        if (e.selection == atoms_.clipboard && e.owner != win_) stale_ = true;
        return;
    }
    switch (type) {
    case XCB_SELECTION_REQUEST:
        serve(reinterpret_cast<const xcb_selection_request_event_t&>(ev));
        break;
    case XCB_SELECTION_CLEAR: {
        const auto& e = reinterpret_cast<const xcb_selection_clear_event_t&>(ev);
        // A clear may be older than our latest ownership; only the server knows who owns it now.
        if (e.selection == atoms_.clipboard && owned_ && selection_owner() != win_) {
            owned_.reset();
            stale_ = true;
        }
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
        if (e.state != XCB_PROPERTY_DELETE) break;
        for (std::size_t i = 0; i < sends_.size(); ++i) {
            if (sends_[i].requestor == e.window && sends_[i].property == e.atom) {
                advance(sends_[i]);
                break;
            }
        }
        drop_sends([](const Send& s) { return s.data == nullptr; });
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(ev);
        drop_sends([&](const Send& s) { return s.requestor == e.window; });
        break;
    }
    default:
        break;
    }
}

// Handles every event that has arrived, without waiting.
void X11Desktop::pump()
{
    while (Ptr<xcb_generic_event_t> ev{xcb_poll_for_event(c_)}) handle(*ev);
    reap_sends();
}

// Handles events until `want` takes one (true) or the deadline passes (false).
bool X11Desktop::await_event(Clock::time_point deadline, const std::function<bool(const xcb_generic_event_t&)>& want)
{
    for (;;) {
        while (Ptr<xcb_generic_event_t> ev{xcb_poll_for_event(c_)}) {
            if (want(*ev)) return true;
            handle(*ev);
        }
        reap_sends();
        if (broken() || Clock::now() >= deadline) return false;
        sleep_until_readable(next_wakeup(deadline));
    }
}

// Sleeps until the X connection has data, `until` (or an incremental send is due), or the request queue's
// descriptor `request_fd` (when not -1) is readable; true when the connection has data. Every event that
// had arrived was handled just before, so data in the socket is all that can be new.
bool X11Desktop::sleep_until_readable(Clock::time_point until, int request_fd)
{
    xcb_flush(c_);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next_wakeup(until) - Clock::now());
    // poll() skips an entry whose descriptor is negative.
    std::array<pollfd, 2> p{pollfd{xcb_get_file_descriptor(c_), POLLIN, 0}, pollfd{request_fd, POLLIN, 0}};
    ::poll(p.data(), p.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    return p[0].revents != 0;
}

Clock::time_point X11Desktop::next_wakeup(Clock::time_point until) const
{
    for (const auto& s : sends_) until = std::min(until, s.deadline);
    return until;
}

RecvStatus X11Desktop::wait(Receiver<Set>& requests, Set& out, std::chrono::milliseconds timeout)
{
    bool readable = true;
    auto interrupted = [&] {
        if (broken()) {
            // The watcher's next read notices and connects again.
            note_broken();
            return true;
        }
        if (readable)
            pump();
        else
            reap_sends();
        // A new owner: let the watcher read at once.
        return xfixes_ && stale_;
    };
    return wait_for_request(requests, out, timeout, request_fd_failed_, interrupted,
                            [&](Clock::time_point until, int fd) { readable = sleep_until_readable(until, fd); });
}

// ---- serving our selection ----

void X11Desktop::serve(const xcb_selection_request_event_t& e)
{
    // Obsolete requestors name no property; the target then doubles as the property.
    xcb_atom_t property = e.property == XCB_NONE ? e.target : e.property;
    bool ok = owned_ && e.selection == atoms_.clipboard && e.owner == win_ && answer(e.requestor, e.target, property);

    // xcb_send_event always sends 32 bytes.
    std::array<char, 32> buf{};
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = e.time;
    n.requestor = e.requestor;
    n.selection = e.selection;
    n.target = e.target;
    n.property = ok ? property : XCB_NONE;
    std::memcpy(buf.data(), &n, sizeof n);
    xcb_send_event(c_, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, buf.data());
}

bool X11Desktop::answer(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property)
{
    const auto& a = atoms_;
    if (target == a.targets) {
        std::vector<xcb_atom_t> list{a.targets, a.timestamp, a.utf8_string, a.text};
        if (owned_->latin1) list.push_back(XCB_ATOM_STRING);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
        return true;
    }
    if (target == a.timestamp) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &owned_->since);
        return true;
    }
    if (target == a.utf8_string || target == a.text) {
        put_text(requestor, property, a.utf8_string, owned_->utf8);
        return true;
    }
    if (target == XCB_ATOM_STRING && owned_->latin1) {
        put_text(requestor, property, XCB_ATOM_STRING, owned_->latin1);
        return true;
    }
    return false;
}

void X11Desktop::put_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                          std::shared_ptr<const std::string> data)
{
    // A new request on the same property supersedes an unfinished send.
    drop_sends([&](const Send& s) { return s.requestor == requestor && s.property == property; });
    if (data->size() <= chunk_) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                            static_cast<std::uint32_t>(data->size()), data->data());
        return;
    }
    // Incremental: announce the size; each deletion of the property by the requestor asks for the next piece.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
    auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    sends_.push_back(Send{requestor, property, type, std::move(data), 0, Clock::now() + transfer_budget});
}

// The requestor took the previous piece: the next one, or the empty piece that ends the transfer.
void X11Desktop::advance(Send& s)
{
    std::size_t n = std::min(chunk_, s.data->size() - s.offset);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, s.requestor, s.property, s.type, 8, static_cast<std::uint32_t>(n),
                        s.data->data() + s.offset);
    s.deadline = Clock::now() + transfer_budget;
    if (n == 0) s.data.reset();  // done; dropped by the caller
    s.offset += n;
}

void X11Desktop::drop_sends(const std::function<bool(const Send&)>& which)
{
    std::vector<xcb_window_t> gone;
    std::erase_if(sends_, [&](const Send& s) {
        if (!which(s)) return false;
        gone.push_back(s.requestor);
        return true;
    });
    for (auto w : gone) {
        if (std::any_of(sends_.begin(), sends_.end(), [&](const Send& s) { return s.requestor == w; })) continue;
        std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &none);  // fails harmlessly when the window is gone
    }
}

// A requestor that stopped taking pieces (frozen, or gone without our noticing) is given up.
void X11Desktop::reap_sends()
{
    if (sends_.empty()) return;
    auto now = Clock::now();
    drop_sends([&](const Send& s) {
        if (s.deadline > now) return false;
        log::debug(log::clip, "gave up an incremental clipboard transfer to a requestor that stopped answering");
        return true;
    });
}

// ---- reading ----

xcb_window_t X11Desktop::selection_owner()
{
    Ptr<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_.clipboard), nullptr));
    return r ? r->owner : XCB_NONE;
}

std::string X11Desktop::atom_name(xcb_atom_t atom)
{
    Ptr<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
    if (!r) return std::to_string(atom);
    return {xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get()))};
}

// A server time stamp for taking the selection: the time of a property change of our own.
xcb_timestamp_t X11Desktop::server_time()
{
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, win_, atoms_.time_probe, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    await_event(Clock::now() + transfer_budget, [&](const xcb_generic_event_t& ev) {
        if ((ev.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
        if (e.window != win_ || e.atom != atoms_.time_probe) return false;
        time = e.time;
        return true;
    });
    return time;
}

Desktop::Read X11Desktop::read()
{
    if (broken()) {
        note_broken();
        return {};
    }
    pump();
    if (xfixes_ && !stale_) return {ReadKind::unchanged, {}};
    stale_ = false;
    if (owned_) return {ReadKind::text, *owned_->utf8};
    return fetch();
}

Desktop::Read X11Desktop::fetch()
{
    auto deadline = Clock::now() + read_budget;
    xcb_window_t owner = selection_owner();
    if (owner == XCB_NONE || owner == win_) return {};

    // Markers first: password managers offer them next to the text.
    auto targets = convert(atoms_.targets, deadline);
    if (targets.status == Conversion::timed_out) return {};
    if (targets.status == Conversion::ok && targets.format == 32) {
        std::vector<xcb_atom_t> list(targets.data.size() / 4);
        std::memcpy(list.data(), targets.data.data(), list.size() * 4);
        auto has = [&](xcb_atom_t t) { return std::find(list.begin(), list.end(), t) != list.end(); };
        bool excluded = has(atoms_.exclude_monitoring) || has(atoms_.viewer_ignore);
        if (!excluded && has(atoms_.password_hint)) {
            auto hint = convert(atoms_.password_hint, deadline);
            if (hint.status == Conversion::timed_out) return {};
            while (!hint.data.empty() && hint.data.back() == '\0') hint.data.pop_back();
            excluded = hint.status == Conversion::ok && hint.data == "secret";
        }
        // The marked text itself is read only to know it again when it comes back unmarked.
        if (excluded) return {ReadKind::excluded, fetch_text(deadline).text};
    }
    return fetch_text(deadline);
}

Desktop::Read X11Desktop::fetch_text(Clock::time_point deadline)
{
    // UTF8_STRING even when the targets do not list it (some owners serve it all the same); STRING
    // (Latin-1) for owners that have nothing else.
    for (xcb_atom_t target : {atoms_.utf8_string, xcb_atom_t{XCB_ATOM_STRING}}) {
        auto got = convert(target, deadline);
        if (got.status == Conversion::timed_out) return {};
        if (got.status != Conversion::ok || got.format != 8) continue;
        if (got.type == XCB_ATOM_STRING) return {ReadKind::text, latin1_to_utf8(got.data)};
        return {ReadKind::text, utf8::repair(std::move(got.data))};
    }
    return {};
}

X11Desktop::Conversion X11Desktop::convert(xcb_atom_t target, Clock::time_point read_deadline)
{
    xcb_atom_t property = atoms_.transfer[next_transfer_++ % transfer_properties];
    xcb_delete_property(c_, win_, property);
    xcb_convert_selection(c_, win_, atoms_.clipboard, target, property, XCB_CURRENT_TIME);
    xcb_atom_t answered = XCB_NONE;
    bool arrived =
        await_event(std::min(Clock::now() + transfer_budget, read_deadline), [&](const xcb_generic_event_t& ev) {
            if ((ev.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
            const auto& e = reinterpret_cast<const xcb_selection_notify_event_t&>(ev);
            if (e.requestor != win_ || e.selection != atoms_.clipboard || e.target != target) return false;
            if (e.property != XCB_NONE && e.property != property)
                return false;  // a late answer to an earlier conversion
            answered = e.property;
            return true;
        });
    if (!arrived) {
        log::debug(log::clip, "the clipboard owner did not answer in time");
        return {Conversion::timed_out};
    }
    if (answered == XCB_NONE) {
        log::debug(log::clip, "the clipboard owner refused a conversion", {{"target", atom_name(target)}});
        return {Conversion::refused};
    }
    auto got = take_property(property);
    if (!got) return {Conversion::refused};
    if (got->type == atoms_.incr) return receive_incr(property, read_deadline);
    return std::move(*got);
}

// Reads a property of our window whole and deletes it.
std::optional<X11Desktop::Conversion> X11Desktop::take_property(xcb_atom_t property)
{
    auto units = static_cast<std::uint32_t>(max_read_bytes / 4);
    Ptr<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, win_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, units), nullptr));
    if (!r) return std::nullopt;
    if (r->bytes_after > 0) {
        // Too large to read (and so not deleted by the request).
        xcb_delete_property(c_, win_, property);
        return std::nullopt;
    }
    Conversion c{Conversion::ok, r->type, r->format, {}};
    auto* bytes = static_cast<const char*>(xcb_get_property_value(r.get()));
    c.data.assign(bytes, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
    return c;
}

// An incremental transfer from the owner: taking (deleting) each piece asks for the next; an empty one ends it.
// (The announcement's value is only a lower bound of the size, so it is not used.)
X11Desktop::Conversion X11Desktop::receive_incr(xcb_atom_t property, Clock::time_point read_deadline)
{
    Conversion whole{Conversion::ok, XCB_NONE, 8, {}};
    for (;;) {
        bool arrived =
            await_event(std::min(Clock::now() + transfer_budget, read_deadline), [&](const xcb_generic_event_t& ev) {
                if ((ev.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
                return e.window == win_ && e.atom == property && e.state == XCB_PROPERTY_NEW_VALUE;
            });
        if (!arrived) {
            log::debug(log::clip, "an incremental clipboard transfer stalled");
            return {Conversion::timed_out};
        }
        auto piece = take_property(property);
        if (!piece) return {Conversion::refused};
        if (piece->data.empty()) return whole;
        if (piece->format != 8 || whole.data.size() + piece->data.size() > max_read_bytes) {
            // Taken no further: the owner gives up on its own.
            return {Conversion::refused};
        }
        whole.type = piece->type;
        whole.data += piece->data;
    }
}

Result<void> X11Desktop::write(const std::string& text)
{
    if (broken()) {
        note_broken();
        return Error::msg("the connection to the X display is closed");
    }
    xcb_timestamp_t since = server_time();
    xcb_set_selection_owner(c_, win_, atoms_.clipboard, since);
    if (selection_owner() != win_) {
        if (broken()) {
            note_broken();
            return Error::msg("the connection to the X display is closed");
        }
        return Error::msg("the X server did not make us the clipboard's owner");
    }
    Owned o;
    o.utf8 = std::make_shared<const std::string>(text);
    if (auto l = utf8_to_latin1(text)) o.latin1 = std::make_shared<const std::string>(std::move(*l));
    o.since = since;
    owned_ = std::move(o);
    return {};
}

}  // namespace

Result<std::unique_ptr<Desktop>> open_x11()
{
    return reconnecting("the X display", [] { return X11Desktop::open(); });
}

}  // namespace karvo::clip
