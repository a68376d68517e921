// The Wayland desktop clipboard through the compositor's data-control protocol: a client with no
// window that is told of every new selection, reads it, sets it and serves pastes, without focus.
//
// Two bindings of the same protocol exist: wlr-data-control (sway and other wlroots compositors,
// KWin) and ext-data-control (its successor, same requests and events under new names). One
// implementation serves both: a binding is a small traits struct over the generated names.
//
// Everything happens on the clipboard thread in one poll() loop over the compositor's socket, the
// request queue's descriptor and our non-blocking transfer pipes: while a read waits for another
// program's data, pastes of our own selection go on (another instance may be reading us meanwhile),
// and every read and every paste has a time budget, so a frozen peer costs a bounded wait.
//
// Our own selection comes back from the compositor as a new offer; it carries a private MIME type
// with a random token of this connection, which tells it from another instance's.
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "clip/clipboard.hpp"
#include "clip/desktops.hpp"

#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"
#if __has_include("ext-data-control-v1-client-protocol.h")
#include "ext-data-control-v1-client-protocol.h"
#define KARVO_EXT_DATA_CONTROL 1
#endif

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace karvo::clip {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A transfer (a read from another program, or a paste we serve) that stays silent for
// transfer::silence is given up; a whole read takes at most transfer::read_budget, a whole paste at
// most paste_budget.
using transfer::max_read_bytes;
using transfer::read_budget;
constexpr auto transfer_budget = transfer::silence;
constexpr auto paste_budget = 10s;
// An offer announcing more MIME types than this keeps only the first ones.
constexpr std::size_t max_mime_types = 256;

constexpr const char* password_hint = "x-kde-passwordManagerHint";
constexpr std::array<const char*, 2> exclusion_markers{"ExcludeClipboardContentFromMonitorProcessing",
                                                       "Clipboard Viewer Ignore"};
// What we offer our text as, and what we read, best first. STRING is Latin-1.
constexpr std::array<const char*, 4> offered_types{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"};
constexpr std::array<const char*, 6> read_types{
    "text/plain;charset=utf-8", "text/plain;charset=UTF-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

// A binding: the generated names of one data-control protocol under common ones.
#define KARVO_DATA_CONTROL_BINDING(Name, prefix, label, version)                                                       \
    struct Name {                                                                                                      \
        using Manager = prefix##_manager_v1;                                                                           \
        using Device = prefix##_device_v1;                                                                             \
        using Source = prefix##_source_v1;                                                                             \
        using Offer = prefix##_offer_v1;                                                                               \
        using DeviceListener = prefix##_device_v1_listener;                                                            \
        using SourceListener = prefix##_source_v1_listener;                                                            \
        using OfferListener = prefix##_offer_v1_listener;                                                              \
        static constexpr const char* name = label;                                                                     \
        static constexpr std::uint32_t max_version = version;                                                          \
        static const wl_interface* manager_interface() { return &prefix##_manager_v1_interface; }                      \
        static Device* get_device(Manager* m, wl_seat* s) { return prefix##_manager_v1_get_data_device(m, s); }        \
        static Source* create_source(Manager* m) { return prefix##_manager_v1_create_data_source(m); }                 \
        static void offer(Source* s, const char* mime) { prefix##_source_v1_offer(s, mime); }                          \
        static void set_selection(Device* d, Source* s) { prefix##_device_v1_set_selection(d, s); }                    \
        static void receive(Offer* o, const char* mime, int fd) { prefix##_offer_v1_receive(o, mime, fd); }            \
        static void listen(Device* d, const DeviceListener* l, void* data)                                             \
        {                                                                                                              \
            prefix##_device_v1_add_listener(d, l, data);                                                               \
        }                                                                                                              \
        static void listen(Source* s, const SourceListener* l, void* data)                                             \
        {                                                                                                              \
            prefix##_source_v1_add_listener(s, l, data);                                                               \
        }                                                                                                              \
        static void listen(Offer* o, const OfferListener* l, void* data)                                               \
        {                                                                                                              \
            prefix##_offer_v1_add_listener(o, l, data);                                                                \
        }                                                                                                              \
        static void destroy(Manager* m) { prefix##_manager_v1_destroy(m); }                                            \
        static void destroy(Device* d) { prefix##_device_v1_destroy(d); }                                              \
        static void destroy(Source* s) { prefix##_source_v1_destroy(s); }                                              \
        static void destroy(Offer* o) { prefix##_offer_v1_destroy(o); }                                                \
    }

KARVO_DATA_CONTROL_BINDING(WlrBinding, zwlr_data_control, "wlr-data-control", 2);
#ifdef KARVO_EXT_DATA_CONTROL
KARVO_DATA_CONTROL_BINDING(ExtBinding, ext_data_control, "ext-data-control", 1);
#endif
#undef KARVO_DATA_CONTROL_BINDING

std::string display_name()
{
    const char* d = std::getenv("WAYLAND_DISPLAY");
    return d && *d ? d : "wayland-0";
}

// A reader that closes its end early must not end the process.
void ignore_sigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

template <class B>
class WaylandDesktop final : public Desktop {
public:
    static Result<std::unique_ptr<Desktop>> open();
    ~WaylandDesktop() override;
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    Read read() override;
    Result<void> write(const std::string& text) override;
    RecvStatus wait(Receiver<Set>& requests, Set& out, std::chrono::milliseconds timeout) override;
    bool lost() const override { return broken_; }
    bool told_of_changes() const override { return true; }

private:
    // A paste of our selection to another program, written as its pipe takes it.
    struct Paste {
        Fd fd;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        Clock::time_point silent_until, ends;
    };
    struct Received {
        enum Status { ok, refused, timed_out } status = refused;
        std::string data;
    };

    WaylandDesktop() : marker_("application/x-karvo-own-" + random_hex(12)) {}

    // The loop.
    bool turn(Clock::time_point until, int request_fd, int read_fd);
    void fail(const char* what);
    void move_pastes(const std::vector<pollfd>& polled);

    // Reading.
    Received receive(const std::string& mime, Clock::time_point deadline);
    Read fetch_text(const std::vector<std::string>& mimes, Clock::time_point deadline);
    void drop_offer(typename B::Offer* offer);

    // Protocol events.
    static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
    static void on_data_offer(void* data, typename B::Device*, typename B::Offer* offer);
    static void on_selection(void* data, typename B::Device*, typename B::Offer* offer);
    static void on_finished(void* data, typename B::Device*);
    static void on_primary_selection(void* data, typename B::Device*, typename B::Offer* offer);
    static void on_offer(void* data, typename B::Offer* offer, const char* mime);
    static void on_send(void* data, typename B::Source* source, const char* mime, std::int32_t fd);
    static void on_cancelled(void* data, typename B::Source* source);

    static constexpr wl_registry_listener registry_listener{&on_global, &on_global_remove};
    static constexpr
        typename B::DeviceListener device_listener{&on_data_offer, &on_selection, &on_finished, &on_primary_selection};
    static constexpr typename B::OfferListener offer_listener{&on_offer};
    static constexpr typename B::SourceListener source_listener{&on_send, &on_cancelled};

    std::string marker_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    typename B::Manager* manager_ = nullptr;
    typename B::Device* device_ = nullptr;
    std::map<typename B::Offer*, std::vector<std::string>> offers_;  // every live offer and its MIME types
    typename B::Offer* selection_ = nullptr;
    std::uint64_t selection_changes_ = 0;
    std::vector<typename B::Source*> sources_;  // ours, the newest last, until the compositor cancels them
    std::shared_ptr<const std::string> owned_;  // the text of the newest source while it holds the selection
    std::vector<Paste> pastes_;
    bool stale_ = true;  // the selection may have changed since the last read
    bool broken_ = false;
    bool request_fd_failed_ = false;  // noted once
};

template <class B>
Result<std::unique_ptr<Desktop>> WaylandDesktop<B>::open()
{
    ignore_sigpipe();
    auto name = display_name();
    std::unique_ptr<WaylandDesktop> d(new WaylandDesktop());
    d->display_ = wl_display_connect(nullptr);
    if (!d->display_) {
        std::string why = std::strerror(errno);
        return Error::msg("cannot connect to the Wayland compositor \"" + name + "\": " + why);
    }
    d->registry_ = wl_display_get_registry(d->display_);
    wl_registry_add_listener(d->registry_, &registry_listener, d.get());
    if (wl_display_roundtrip(d->display_) < 0)
        return Error::msg("the Wayland compositor \"" + name + "\" did not answer");
    if (!d->manager_) return Error::msg("the Wayland compositor \"" + name + "\" offers no " + B::name);
    if (!d->seat_) return Error::msg("the Wayland compositor \"" + name + "\" has no seat");
    d->device_ = B::get_device(d->manager_, d->seat_);
    B::listen(d->device_, &device_listener, d.get());
    // The current selection arrives before the answer.
    if (wl_display_roundtrip(d->display_) < 0 || d->broken_)
        return Error::msg("the Wayland compositor \"" + name + "\" closed the connection");
    return std::unique_ptr<Desktop>(std::move(d));
}

template <class B>
WaylandDesktop<B>::~WaylandDesktop()
{
    pastes_.clear();
    for (auto& [offer, mimes] : offers_) B::destroy(offer);
    for (auto* s : sources_) B::destroy(s);
    if (device_) B::destroy(device_);
    if (manager_) B::destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
}

// ---- protocol events ----

template <class B>
void WaylandDesktop<B>::on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                                  std::uint32_t version)
{
    auto* d = static_cast<WaylandDesktop*>(data);
    std::string_view i = interface;
    // The first seat: the one a desktop session has.
    if (i == wl_seat_interface.name && !d->seat_) {
        d->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (i == B::manager_interface()->name && !d->manager_) {
        d->manager_ = static_cast<typename B::Manager*>(
            wl_registry_bind(registry, name, B::manager_interface(), std::min(version, B::max_version)));
    }
}

template <class B>
void WaylandDesktop<B>::on_data_offer(void* data, typename B::Device*, typename B::Offer* offer)
{
    auto* d = static_cast<WaylandDesktop*>(data);
    d->offers_[offer];
    B::listen(offer, &offer_listener, d);
}

template <class B>
void WaylandDesktop<B>::on_offer(void* data, typename B::Offer* offer, const char* mime)
{
    auto* d = static_cast<WaylandDesktop*>(data);
    auto it = d->offers_.find(offer);
    if (it != d->offers_.end() && it->second.size() < max_mime_types) it->second.emplace_back(mime);
}

template <class B>
void WaylandDesktop<B>::on_selection(void* data, typename B::Device*, typename B::Offer* offer)
{
    auto* d = static_cast<WaylandDesktop*>(data);
    if (d->selection_ && d->selection_ != offer) d->drop_offer(d->selection_);
    d->selection_ = offer;
    ++d->selection_changes_;
    d->stale_ = true;
}

// The primary selection (text selected, not copied) is never watched.
template <class B>
void WaylandDesktop<B>::on_primary_selection(void* data, typename B::Device*, typename B::Offer* offer)
{
    auto* d = static_cast<WaylandDesktop*>(data);
    if (offer && offer != d->selection_) d->drop_offer(offer);
}

template <class B>
void WaylandDesktop<B>::on_finished(void* data, typename B::Device*)
{
    static_cast<WaylandDesktop*>(data)->fail("the Wayland compositor ended our clipboard device");
}

template <class B>
void WaylandDesktop<B>::on_send(void* data, typename B::Source* source, const char* mime, std::int32_t fd)
{
    auto* d = static_cast<WaylandDesktop*>(data);
    Fd pipe(fd);
    bool ours = !d->sources_.empty() && d->sources_.back() == source && d->owned_;
    bool text = std::any_of(offered_types.begin(), offered_types.end(),
                            [&](const char* t) { return mime == std::string_view(t); });
    if (!ours || !text) return;  // closing the pipe gives the reader nothing
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) return;
    auto now = Clock::now();
    d->pastes_.push_back(Paste{std::move(pipe), d->owned_, 0, now + transfer_budget, now + paste_budget});
}

template <class B>
void WaylandDesktop<B>::on_cancelled(void* data, typename B::Source* source)
{
    auto* d = static_cast<WaylandDesktop*>(data);
    if (!d->sources_.empty() && d->sources_.back() == source) {
        d->owned_.reset();
        d->stale_ = true;
    }
    std::erase(d->sources_, source);
    B::destroy(source);
}

template <class B>
void WaylandDesktop<B>::drop_offer(typename B::Offer* offer)
{
    if (offers_.erase(offer) > 0) B::destroy(offer);
    if (selection_ == offer) selection_ = nullptr;
}

// ---- the loop ----

template <class B>
void WaylandDesktop<B>::fail(const char* what)
{
    if (broken_) return;
    broken_ = true;
    owned_.reset();
    pastes_.clear();
    log::debug(log::clip, what, {{"WAYLAND_DISPLAY", display_name()}});
}

// One turn: handles the events that have arrived, then sleeps in poll() until the compositor, the
// request queue (`request_fd`), a paste or the read pipe `read_fd` can go on, or `until` (at once when
// the selection changed); then handles what arrived and moves the pastes on. True when `read_fd`
// (when not -1) is readable or closed.
template <class B>
bool WaylandDesktop<B>::turn(Clock::time_point until, int request_fd, int read_fd)
{
    if (broken_) return false;
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) {
            fail("lost the connection to the Wayland compositor");
            return false;
        }
    }
    bool out_blocked = false;
    if (wl_display_flush(display_) < 0) {
        if (errno != EAGAIN) {
            wl_display_cancel_read(display_);
            fail("lost the connection to the Wayland compositor");
            return false;
        }
        out_blocked = true;
    }
    if (stale_ && read_fd < 0) until = Clock::now();
    for (const auto& p : pastes_) until = std::min({until, p.silent_until, p.ends});

    std::vector<pollfd> fds;
    fds.push_back({wl_display_get_fd(display_), static_cast<short>(POLLIN | (out_blocked ? POLLOUT : 0)), 0});
    fds.push_back({request_fd, POLLIN, 0});  // poll() skips a negative descriptor
    fds.push_back({read_fd, POLLIN, 0});
    for (const auto& p : pastes_) fds.push_back({p.fd.fd, POLLOUT, 0});
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0))) < 0 &&
        errno != EINTR) {
        wl_display_cancel_read(display_);
        return false;
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        if (wl_display_read_events(display_) < 0) {
            fail("lost the connection to the Wayland compositor");
            return false;
        }
    } else {
        wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) {
        fail("lost the connection to the Wayland compositor");
        return false;
    }
    move_pastes(fds);
    return read_fd >= 0 && fds[2].revents != 0;
}

// Writes to every paste whose pipe takes more; ends the finished ones, the failed ones (a reader that
// closed its end) and the ones past their budget.
template <class B>
void WaylandDesktop<B>::move_pastes(const std::vector<pollfd>& polled)
{
    auto now = Clock::now();
    // `polled` names the pastes by descriptor; the events just handled may have added new ones.
    std::map<int, short> ready;
    for (std::size_t i = 3; i < polled.size(); ++i) ready[polled[i].fd] = polled[i].revents;
    std::erase_if(pastes_, [&](Paste& p) {
        auto it = ready.find(p.fd.fd);
        if (it != ready.end() && it->second != 0) {
            for (;;) {
                std::size_t left = p.data->size() - p.offset;
                if (left == 0) return true;
                auto n = ::write(p.fd.fd, p.data->data() + p.offset, std::min<std::size_t>(left, 1 << 16));
                if (n > 0) {
                    p.offset += static_cast<std::size_t>(n);
                    p.silent_until = now + transfer_budget;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) break;
                return true;  // EPIPE: the reader went away
            }
        }
        if (p.data->empty()) return true;
        if (now >= p.silent_until || now >= p.ends) {
            log::debug(log::clip, "gave up a paste to a reader that stopped taking it");
            return true;
        }
        return false;
    });
}

template <class B>
RecvStatus WaylandDesktop<B>::wait(Receiver<Set>& requests, Set& out, std::chrono::milliseconds timeout)
{
    // A lost connection: the watcher's next read notices and connects again. A new selection: let the
    // watcher read at once.
    return wait_for_request(
        requests, out, timeout, request_fd_failed_, [&] { return broken_ || stale_; },
        [&](Clock::time_point until, int fd) { turn(until, fd, -1); });
}

// ---- reading ----

template <class B>
Desktop::Read WaylandDesktop<B>::read()
{
    turn(Clock::now(), -1, -1);
    if (broken_) return {};
    if (!stale_) return {ReadKind::unchanged, {}};
    stale_ = false;
    if (!selection_) return {};
    auto mimes = offers_[selection_];
    auto has = [&](std::string_view t) { return std::find(mimes.begin(), mimes.end(), t) != mimes.end(); };
    if (has(marker_)) {
        if (owned_) return {ReadKind::text, *owned_};
        return {};
    }
    auto deadline = Clock::now() + read_budget;
    bool excluded = std::any_of(exclusion_markers.begin(), exclusion_markers.end(), has);
    if (!excluded && has(password_hint)) {
        auto hint = receive(password_hint, deadline);
        if (hint.status == Received::timed_out) return {};
        while (!hint.data.empty() && hint.data.back() == '\0') hint.data.pop_back();
        excluded = hint.status == Received::ok && hint.data == "secret";
    }
    auto text = fetch_text(mimes, deadline);
    // The marked text itself is read only to know it again when it comes back unmarked.
    if (excluded) return {ReadKind::excluded, std::move(text.text)};
    return text;
}

template <class B>
Desktop::Read WaylandDesktop<B>::fetch_text(const std::vector<std::string>& mimes, Clock::time_point deadline)
{
    for (const char* type : read_types) {
        if (std::find(mimes.begin(), mimes.end(), type) == mimes.end()) continue;
        auto got = receive(type, deadline);
        if (got.status != Received::ok) return {};
        if (std::string_view(type) == "STRING") return {ReadKind::text, latin1_to_utf8(got.data)};
        return {ReadKind::text, utf8::repair(std::move(got.data))};
    }
    return {};
}

// Asks the selection's owner for `mime` and reads its answer through a pipe, serving our own pastes
// meanwhile. Refused when the selection changes before the read starts.
template <class B>
typename WaylandDesktop<B>::Received WaylandDesktop<B>::receive(const std::string& mime, Clock::time_point deadline)
{
    if (!selection_ || broken_) return {};
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) < 0) {
        std::string why = std::strerror(errno);
        log::warn(log::clip, "cannot make a pipe to read the clipboard", {{"error", why}});
        return {};
    }
    Fd in(ends[0]);
    B::receive(selection_, mime.c_str(), ends[1]);
    ::close(ends[1]);  // the request carries a copy to the owner
    auto changes = selection_changes_;
    Received got{Received::ok, {}};
    auto silent_until = Clock::now() + transfer_budget;
    std::array<char, 1 << 16> buf{};
    for (;;) {
        bool readable = turn(std::min(deadline, silent_until), -1, in.fd);
        if (broken_) return {Received::timed_out};
        if (readable) {
            for (;;) {
                auto n = ::read(in.fd, buf.data(), buf.size());
                if (n > 0) {
                    if (got.data.size() + static_cast<std::size_t>(n) > max_read_bytes) return {};
                    got.data.append(buf.data(), static_cast<std::size_t>(n));
                    silent_until = Clock::now() + transfer_budget;
                    continue;
                }
                if (n == 0) return got;
                if (errno == EINTR) continue;
                if (errno == EAGAIN) break;
                return {};
            }
        }
        if (Clock::now() >= std::min(deadline, silent_until)) {
            log::debug(log::clip, "the clipboard owner did not answer in time", {{"type", mime}});
            return {Received::timed_out};
        }
        // The data of an offer that is no longer the selection is of no use.
        if (changes != selection_changes_) return {Received::timed_out};
    }
}

// ---- writing ----

template <class B>
Result<void> WaylandDesktop<B>::write(const std::string& text)
{
    if (broken_) return Error::msg("the connection to the Wayland compositor is closed");
    auto* source = B::create_source(manager_);
    B::listen(source, &source_listener, this);
    B::offer(source, marker_.c_str());
    for (const char* t : offered_types) B::offer(source, t);
    B::set_selection(device_, source);
    sources_.push_back(source);
    owned_ = std::make_shared<const std::string>(text);
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        fail("lost the connection to the Wayland compositor");
        return Error::msg("the connection to the Wayland compositor is closed");
    }
    return {};
}

Result<std::unique_ptr<Desktop>> open_any()
{
#ifdef KARVO_EXT_DATA_CONTROL
    if (auto ext = WaylandDesktop<ExtBinding>::open()) return ext;
#endif
    return WaylandDesktop<WlrBinding>::open();
}

}  // namespace

Result<std::unique_ptr<Desktop>> open_wayland() { return reconnecting("the Wayland compositor", open_any); }

}  // namespace karvo::clip
