// Wayland helpers for tests and benchmarks: headless compositors of their own (sway, mutter), and a
// small data-control client that owns the selection with chosen MIME types.
#pragma once

#include "support/support.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace karvo::test {

// Empty when compositors can be started here; else why not (sway runs as a throwaway user, which
// takes a real root).
std::string wayland_unsupported();

// A headless sway running as a throwaway user (it refuses root) with a runtime directory of its own.
// Clients reach it through socket(), a path that stays the same across restart(). Stopped by PID
// (TERM, then KILL after a deadline) with the object.
class Sway {
public:
    // `prefix` starts sway through another program, e.g. {"ip", "netns", "exec", NAME}.
    explicit Sway(std::vector<std::string> prefix = {});
    ~Sway();
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    // The compositor's socket, absolute (a WAYLAND_DISPLAY that needs no XDG_RUNTIME_DIR).
    const std::string& socket() const { return link_; }
    // WAYLAND_DISPLAY set to socket(), DISPLAY unset, for a child process.
    std::map<std::string, std::optional<std::string>> env() const;

    void stop();
    void start();  // again, after stop()

private:
    std::vector<std::string> prefix_;
    TempDir dir_;
    unsigned uid_;
    std::string link_;
    std::unique_ptr<Process> proc_;
    int starts_ = 0;
};

// A headless mutter (GNOME's compositor, no data-control) on a session bus of its own, with
// Xwayland. Stopped by PID with the object.
class Mutter {
public:
    Mutter();
    ~Mutter();
    Mutter(const Mutter&) = delete;
    Mutter& operator=(const Mutter&) = delete;

    const std::string& socket() const { return socket_; }
    // Xwayland's ":N" and the authority file X11 clients need.
    const std::string& x11_display() const { return x11_display_; }
    const std::string& xauthority() const { return xauthority_; }
    // WAYLAND_DISPLAY, DISPLAY and XAUTHORITY for a child process.
    std::map<std::string, std::optional<std::string>> env() const;

    void stop();

private:
    TempDir dir_;
    std::string socket_, x11_display_, xauthority_;
    std::unique_ptr<Process> proc_;  // dbus-run-session, whose child is mutter
};

// What a WaylandOwner offers.
struct WaylandOffer {
    std::string text;  // offered as text/plain;charset=utf-8 (and text/plain) unless `types` is given
    std::vector<std::string> types;
    // Further MIME types, each served with its value (e.g. {"x-kde-passwordManagerHint", "secret"}).
    std::vector<std::pair<std::string, std::string>> extra;
    bool frozen = false;  // take every paste request and never answer it
};

// Owns the selection of $WAYLAND_DISPLAY through data-control over a connection of its own and serves
// it from a thread until destroyed or another client takes the selection.
class WaylandOwner {
public:
    explicit WaylandOwner(WaylandOffer offer);
    ~WaylandOwner();
    WaylandOwner(const WaylandOwner&) = delete;
    WaylandOwner& operator=(const WaylandOwner&) = delete;

    // When the selection request went to the compositor.
    std::chrono::steady_clock::time_point set_at() const { return set_at_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::chrono::steady_clock::time_point set_at_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace karvo::test
