/*
 * Starts throwaway Wayland compositors for clipboard tests and acts as a clipboard owner on them;
 * wayland_unsupported says why the machine cannot run such tests, empty when it can. Sway runs
 * headless under a per-process uid through setpriv, and a fixed link in the test directory follows
 * whatever socket it creates. Mutter runs under dbus-run-session and counts as up only once its
 * Xwayland display and auth file appear. WaylandOwner connects through the wlr data-control
 * protocol, takes the selection with the offered types, and serves pastes from a background thread
 * until the selection is cancelled or the owner is destroyed.
 */
#include "support/wayland.hpp"

#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace karvo::test {

using namespace std::chrono_literals;

namespace {

// Start limit for both compositors, polled through eventually.
constexpr auto start_limit = 30s;
// Each of the TERM and KILL steps of end gets this long.
constexpr auto stop_limit = 10s;

void must(bool ok, const std::string& what)
{
    if (!ok) throw std::runtime_error(what);
}

// Ends a compositor by PID: TERM lets it remove its socket; KILL after the deadline.
void end(std::unique_ptr<Process>& proc, int pid)
{
    // A null proc means nothing is running, so a second call does nothing.
    if (!proc) return;
    ::kill(pid, SIGTERM);
    // wait gives nullopt on timeout, which escalates to SIGKILL.
    if (!proc->wait(stop_limit)) {
        ::kill(pid, SIGKILL);
        proc->signal(SIGKILL);
        proc->wait(stop_limit);
    }
    // Resetting lets the Process destructor reap a child that is still there.
    proc.reset();
}

// The first child of `pid` (dbus-run-session starts the bus first, then the program; the program is
// the last child).
std::optional<int> last_child(int pid)
{
    // Linux lists a thread's child PIDs, space-separated, in /proc/PID/task/TID/children; the main
    // thread's TID equals the PID.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::optional<int> last;
    int child = 0;
    while (in >> child) last = child;
    // nullopt when the file is missing or lists no child; otherwise the PID listed last.
    return last;
}

std::string program_name(int pid)
{
    // comm ends in a newline, trimmed below so it compares equal to a bare name.
    auto comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

}  // namespace

std::string wayland_unsupported()
{
    // setpriv to another uid and the chown in Sway need an effective uid of 0.
    if (::geteuid() != 0) return "starting sway as a throwaway user needs root";
    for (const char* p : {"/usr/bin/sway", "/usr/bin/wl-copy", "/usr/bin/wl-paste", "/usr/bin/setpriv"})
        if (::access(p, X_OK) != 0) return std::string(p) + " is missing (scripts/install-deps.sh)";
    // A user namespace maps only our own id: no other user to become.
    if (read_file("/proc/self/uid_map").find("4294967295") == std::string::npos) return "runs in a user namespace";
    // Empty means the tests can run.
    return {};
}

// ---- sway ----

Sway::Sway(std::vector<std::string> prefix)
    : prefix_(std::move(prefix)),
      uid_(60000 + static_cast<unsigned>(::getpid()) % 5000),
      link_((dir_ / "wayland").string())
{
    // The throwaway user owns its home and runtime directories (0700, as libwayland demands); it
    // needs to pass through ours.
    must(::chmod(dir_.path().c_str(), 0755) == 0, "chmod");
    // Both directories belong to uid_, which is 60000 plus the PID modulo 5000, e.g. PID 123456
    // gives 60000 + 3456 = 63456.
    for (const char* d : {"home", "run"}) {
        fs::create_directory(dir_ / d);
        // Any failure throws, leaving the Sway unconstructed.
        must(::chown((dir_ / d).c_str(), uid_, uid_) == 0 && ::chmod((dir_ / d).c_str(), 0700) == 0, "chown");
    }
    // An empty config, given to sway with -c and readable by uid_ through mode 0644.
    write_file(dir_ / "sway.conf", "");
    ::chmod((dir_ / "sway.conf").c_str(), 0644);
    // The constructor returns only with sway up and the link in place; otherwise start throws.
    start();
}

Sway::~Sway() { stop(); }

std::map<std::string, std::optional<std::string>> Sway::env() const
{
    return {{"WAYLAND_DISPLAY", link_}, {"DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
}

void Sway::start()
{
    // Does nothing while a sway is running; after stop it starts a new one.
    if (proc_) return;
    auto run_dir = dir_ / "run";
    std::error_code ec;
    // The old link goes so the symlink below can be made; a missing link is not an error.
    fs::remove(link_, ec);
    auto uid = std::to_string(uid_);
    // Each start logs to a new file, e.g. sway1.log, then sway2.log after a restart.
    auto log = dir_ / ("sway" + std::to_string(++starts_) + ".log");
    auto argv = prefix_;
    // env -i clears the environment, so sway sees only the variables listed after it.
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "/usr/bin/env",
                             "-i", "HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + run_dir.string(),
                             "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                             "/usr/bin/sway", "-c", (dir_ / "sway.conf").string()});
    proc_ = std::make_unique<Process>(argv, RunOptions{}, log);
    // The socket's name is sway's choice (wayland-1, ...): the link follows it.
    std::string socket;
    bool up = eventually(
        [&] {
            for (const auto& e : fs::directory_iterator(run_dir)) {
                auto name = e.path().filename().string();
                // A socket counts only with its lock file beside it, e.g. wayland-1 with
                // wayland-1.lock.
                if (std::regex_match(name, std::regex("wayland-[0-9]+")) && fs::exists(run_dir / (name + ".lock"))) {
                    socket = e.path().string();
                    return true;
                }
            }
            return false;
        },
        start_limit);
    // On failure the process is ended before throwing, with the log in the message.
    if (!up) {
        stop();
        throw std::runtime_error("sway did not start: " + read_file(log));
    }
    // Clients given env() use the link, so their WAYLAND_DISPLAY stays valid across restarts even
    // when sway picks another socket name.
    fs::create_symlink(socket, link_);
}

void Sway::stop()
{
    if (!proc_) return;
    end(proc_, proc_->pid());
    // A killed sway leaves its socket behind.
    std::error_code ec;
    // The error_code overload ends the loop quietly if the run directory cannot be read.
    for (const auto& e : fs::directory_iterator(dir_ / "run", ec)) {
        auto name = e.path().filename().string();
        // This also clears the .lock files, which share the prefix, so the next start waits for
        // fresh ones.
        if (name.starts_with("wayland-")) fs::remove(e.path(), ec);
    }
}

// ---- mutter ----

Mutter::Mutter()
{
    // mutter runs as the current user, so its run directory is simply made private here.
    auto run_dir = dir_ / "run";
    fs::create_directory(run_dir);
    ::chmod(run_dir.c_str(), 0700);
    // A fixed display name, passed to mutter below, so the socket path is known in advance.
    socket_ = (run_dir / "wayland-m").string();
    // dbus-run-session gives mutter a session bus of its own that ends with it.
    proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/dbus-run-session", "--", "/usr/bin/mutter",
                                                               "--wayland", "--headless", "--virtual-monitor",
                                                               "1024x768", "--wayland-display", "wayland-m"},
                                      RunOptions{.env = {{"XDG_RUNTIME_DIR", run_dir.string()},
                                                         {"HOME", dir_.path().string()},
                                                         {"WAYLAND_DISPLAY", std::nullopt},
                                                         {"DISPLAY", std::nullopt}}},
                                      dir_ / "mutter.log");
    std::smatch m;
    bool up = eventually(
        [&] {
            auto log = read_file(dir_ / "mutter.log");
            static const std::regex display_line("Using public X11 display (:[0-9]+)");
            // Readiness needs the Xwayland display in the log and the Wayland socket, plus an auth
            // file for X clients below.
            if (!std::regex_search(log, m, display_line) || !fs::exists(socket_)) return false;
            // e.g. a log line "Using public X11 display :1" gives :1.
            x11_display_ = m[1];
            for (const auto& e : fs::directory_iterator(run_dir))
                if (e.path().filename().string().starts_with(".mutter-Xwaylandauth.")) xauthority_ = e.path().string();
            return !xauthority_.empty();
        },
        start_limit);
    if (!up) {
        // The log is read before stop, as it stood when the start failed.
        auto log = read_file(dir_ / "mutter.log");
        stop();
        throw std::runtime_error("mutter did not start: " + log);
    }
}

Mutter::~Mutter() { stop(); }

std::map<std::string, std::optional<std::string>> Mutter::env() const
{
    // Both the Wayland socket and the X11 display, so clients of either kind reach the same
    // mutter.
    return {{"WAYLAND_DISPLAY", socket_}, {"DISPLAY", x11_display_}, {"XAUTHORITY", xauthority_}};
}

void Mutter::stop()
{
    if (!proc_) return;
    // mutter first (dbus-run-session then ends, and takes its bus along).
    if (auto child = last_child(proc_->pid()); child && program_name(*child) == "mutter") {
        ::kill(*child, SIGTERM);
        // With mutter gone, dbus-run-session ending within the limit is all that is needed.
        if (proc_->wait(stop_limit)) {
            proc_.reset();
            return;
        }
        ::kill(*child, SIGKILL);
    }
    // Reached when mutter was not found or did not end: the whole session is ended by its PID.
    end(proc_, proc_->pid());
}

// ---- a data-control owner ----

struct WaylandOwner::Impl {
    WaylandOffer o;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    zwlr_data_control_source_v1* source = nullptr;
    // MIME type to the bytes served for it; an extra entry overrides the text for a type listed in
    // both.
    std::map<std::string, std::string> served;
    std::vector<int> held;  // pastes a frozen owner never answers
    std::vector<zwlr_data_control_offer_v1*> offers;
    // Set by the compositor's cancelled event once our source no longer holds the selection; it
    // ends the serving thread.
    bool cancelled = false;

    static void global(void* data, wl_registry* r, std::uint32_t name, const char* interface, std::uint32_t)
    {
        auto* self = static_cast<Impl*>(data);
        std::string_view i = interface;
        // Binds the first seat and the first manager advertised, at version 1 each; later ones are
        // ignored.
        if (i == wl_seat_interface.name && !self->seat)
            self->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
        if (i == zwlr_data_control_manager_v1_interface.name && !self->manager)
            self->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 1));
    }
    static void global_remove(void*, wl_registry*, std::uint32_t) {}
    static void send(void* data, zwlr_data_control_source_v1*, const char* mime, std::int32_t fd)
    {
        auto* self = static_cast<Impl*>(data);
        auto it = self->served.find(mime);
        // A frozen owner keeps the fd open without writing, so the reader waits until the owner
        // goes.
        if (self->o.frozen) {
            self->held.push_back(fd);
            return;
        }
        // Served whole and blocking: the test reads it at once.
        if (it != self->served.end()) {
            std::size_t off = 0;
            while (off < it->second.size()) {
                auto n = ::write(fd, it->second.data() + off, it->second.size() - off);
                // A failed or zero write stops early, leaving a partial paste.
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    }
    static void cancelled_(void* data, zwlr_data_control_source_v1*) { static_cast<Impl*>(data)->cancelled = true; }
    // The device is told of every selection, ours included; the owner reads none of them. (An offer
    // destroyed in the event that made it is never freed by libwayland 1.21: they go with the owner.)
    static void data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer)
    {
        static_cast<Impl*>(data)->offers.push_back(offer);
    }
    // Used for both the selection and primary-selection events in the listener below.
    static void selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
    static void finished(void*, zwlr_data_control_device_v1*) {}

    explicit Impl(WaylandOffer offer) : o(std::move(offer))
    {
        ::signal(SIGPIPE, SIG_IGN);
        // nullptr means the display named by this process's WAYLAND_DISPLAY.
        display = wl_display_connect(nullptr);
        must(display != nullptr, "the test owner cannot connect to the Wayland compositor");
        static const wl_registry_listener rl{&global, &global_remove};
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &rl, this);
        // One roundtrip delivers the registry's globals to global, so seat and manager are known
        // after it.
        wl_display_roundtrip(display);
        must(seat && manager, "the compositor offers no data-control");
        device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
        // selection fills two slots: the fourth is the primary-selection event.
        static const zwlr_data_control_device_v1_listener dl{&data_offer, &selection, &finished, &selection};
        zwlr_data_control_device_v1_add_listener(device, &dl, this);
        // With no types given, the text is offered under both plain-text names.
        if (o.types.empty()) o.types = {"text/plain;charset=utf-8", "text/plain"};
        for (const auto& t : o.types) served[t] = o.text;
        for (const auto& [type, value] : o.extra) served[type] = value;
    }

    void own()
    {
        static const zwlr_data_control_source_v1_listener sl{&send, &cancelled_};
        source = zwlr_data_control_manager_v1_create_data_source(manager);
        zwlr_data_control_source_v1_add_listener(source, &sl, this);
        // The markers first, as password managers do.
        for (const auto& [type, value] : o.extra) zwlr_data_control_source_v1_offer(source, type.c_str());
        for (const auto& t : o.types) zwlr_data_control_source_v1_offer(source, t.c_str());
        zwlr_data_control_device_v1_set_selection(device, source);
        // Flushed so the compositor gets the selection before the constructor goes on to start the
        // thread.
        wl_display_flush(display);
    }

    // False once the selection is lost or the compositor is gone.
    bool serve_one()
    {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        // Waits at most 50 ms, so the thread sees stop_ at least that often.
        if (::poll(&p, 1, 50) > 0) {
            if (wl_display_read_events(display) < 0) return false;
        } else {
            // A successful prepare_read must be matched by a cancel when nothing was read.
            wl_display_cancel_read(display);
        }
        // Runs send and the other handlers here, on the serving thread.
        if (wl_display_dispatch_pending(display) < 0) return false;
        return !cancelled;
    }

    ~Impl()
    {
        // Closing held fds lets readers of a frozen owner finally see end of file.
        for (int fd : held) ::close(fd);
        for (auto* offer : offers) zwlr_data_control_offer_v1_destroy(offer);
        if (source) zwlr_data_control_source_v1_destroy(source);
        if (device) zwlr_data_control_device_v1_destroy(device);
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        // The flush sends the destroy requests above before disconnecting.
        if (display) {
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
    }
};

WaylandOwner::WaylandOwner(WaylandOffer offer) : impl_(std::make_unique<Impl>(std::move(offer)))
{
    set_at_ = std::chrono::steady_clock::now();
    impl_->own();
    // After own, the display is dispatched only on this thread.
    thread_ = std::thread([this] {
        while (!stop_ && impl_->serve_one()) {}
    });
}

WaylandOwner::~WaylandOwner()
{
    stop_ = true;
    // join can wait for one serve_one, whose poll lasts up to 50 ms.
    thread_.join();
}

}  // namespace karvo::test
