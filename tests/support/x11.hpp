// X11 helpers for tests and benchmarks: a headless X server of their own, and a small selection owner.
#pragma once

#include "support/support.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace karvo::test {

// An Xvfb on a display number it picks itself among the free ones (-displayfd), ended (by PID) with
// the object. Abstract X sockets belong to a network namespace, so clients must run in the server's.
class Xvfb {
public:
    // `prefix` starts the server through another program, e.g. {"ip", "netns", "exec", NAME}.
    explicit Xvfb(std::vector<std::string> prefix = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    // Ends the server now.
    void stop();
    // Starts a new server on the same display number (after stop()).
    void restart();

private:
    void start(const std::string& display);

    std::vector<std::string> prefix_;
    TempDir dir_;
    std::unique_ptr<Process> proc_;
    std::string display_;
};

// What a TestOwner offers.
struct OwnerOptions {
    std::string text;
    // Further targets, each served with its value (e.g. {"x-kde-passwordManagerHint", "secret"}).
    std::vector<std::pair<std::string, std::string>> extra;
    bool answer_targets = true;  // false: TARGETS is refused
    bool list_text = true;       // false: TARGETS names neither UTF8_STRING nor STRING (both still served)
    bool latin1_only = false;    // serve `text` (Latin-1 bytes) as STRING only
};

// Owns CLIPBOARD on $DISPLAY over a connection of its own and serves it from a thread until it is
// destroyed or another program takes the selection. Texts are served whole (keep them small).
class TestOwner {
public:
    explicit TestOwner(OwnerOptions options);
    ~TestOwner();
    TestOwner(const TestOwner&) = delete;
    TestOwner& operator=(const TestOwner&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Asks the owner of CLIPBOARD for UTF8_STRING, accepts its incremental answer, lets the first piece
// arrive and then walks away: with `disconnect`, by closing the connection (the window vanishes);
// otherwise by never taking the piece while the returned connection lives. True when the answer was
// incremental.
struct AbandonedRead;
std::pair<bool, std::shared_ptr<AbandonedRead>> abandon_incremental_read(bool disconnect);

}  // namespace karvo::test
