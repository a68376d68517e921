// The clipboard handle and its back-ends: the desktop clipboard and an in-memory clipboard.
//
// Each back-end runs on its own thread. The handle sends write requests (`Set`) to that thread,
// reads the current text from a shared cell, and the thread reports texts to share on the change queue.
#pragma once

#include "base/channel.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace karvo::clip {

inline constexpr std::chrono::milliseconds poll_interval{350};
// How long a watcher that is told of changes waits between reads when nothing happens.
inline constexpr std::chrono::milliseconds event_wait{5000};
inline constexpr std::size_t report_limit = 262144;  // bytes of UTF-8, inclusive
inline constexpr std::size_t change_capacity = 16;

// A write request.
struct Set {
    std::string text;
    bool report = false;  // also put the text on the change queue once written
};

// The current-text cell shared by the handle's copies and the back-end thread.
class CurrentText {
public:
    std::optional<std::string> get() const
    {
        std::lock_guard lock(m_);
        return text_;
    }
    void set(std::string text)
    {
        std::lock_guard lock(m_);
        text_ = std::move(text);
    }

private:
    mutable std::mutex m_;
    std::optional<std::string> text_;
};

// Cheap to copy; all copies drive the same back-end thread. The thread ends when the last copy is gone.
class Clipboard {
public:
    Clipboard(Sender<Set> requests, std::shared_ptr<CurrentText> current)
        : requests_(std::move(requests)), current_(std::move(current))
    {
    }

    // The text last read from or written to the clipboard; nullopt while none is known.
    std::optional<std::string> current() const { return current_->get(); }

    // Puts text on the clipboard and reports it as a copy of this device (it goes to the other devices).
    void copy(std::string text) const { send(Set{std::move(text), true}); }

    // Puts text on the clipboard without reporting it (it came from, or already goes through, the mesh).
    void apply_remote(std::string text) const { send(Set{std::move(text), false}); }

private:
    void send(Set s) const
    {
        // The request queue is unbounded; a request after the thread has ended is dropped.
        auto sender = requests_;
        sender.try_send(s);
    }

    Sender<Set> requests_;
    std::shared_ptr<CurrentText> current_;
};

// Owns a back-end thread: dropping it closes the thread's request queue (for every handle) and
// joins the thread.
class Worker {
public:
    Worker(std::thread thread, Sender<Set> requests) : thread_(std::move(thread)), requests_(std::move(requests)) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker()
    {
        requests_.close();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    Sender<Set> requests_;
};

struct Pair {
    Clipboard clipboard;
    Receiver<std::string> changes;   // texts to share, capacity 16
    std::unique_ptr<Worker> worker;  // the back-end thread, stopped and joined when this goes
};

// How a back-end thread puts texts on the change queue without ever waiting for the sync loop:
// when the queue is full the text waits here, and a newer text replaces it (the newest wins;
// everything already queued still goes).
class ChangeReporter {
public:
    explicit ChangeReporter(Sender<std::string> changes) : changes_(std::move(changes)) {}

    void report(std::string text)
    {
        held_ = std::move(text);
        flush();
    }
    // Tries again to queue a held text.
    void flush()
    {
        if (held_ && changes_.try_send(*held_) != SendStatus::full) held_.reset();
    }
    bool holding() const { return held_.has_value(); }

    // How soon a thread that holds a text should try again.
    static constexpr std::chrono::milliseconds retry{50};

private:
    Sender<std::string> changes_;
    std::optional<std::string> held_;
};

// The in-memory clipboard: only the system's own operations read and write it.
Pair virtual_();

// The desktop clipboard of this platform; fails when it cannot be used.
Result<Pair> system();

// What a desktop platform provides to the shared watcher. Every call happens on the watcher thread.
class Desktop {
public:
    virtual ~Desktop() = default;

    enum class ReadKind {
        text,         // `text` holds the clipboard's text
        excluded,     // the owner marked the content as not to be monitored (password managers)
        unavailable,  // no text, or the clipboard could not be read just now
        unchanged,    // nothing changed since the previous read (a platform that is told of changes)
    };
    struct Read {
        ReadKind kind = ReadKind::unavailable;
        // The text; with `excluded`, the marked text when it could be read (only its hash is kept, so
        // that the same text offered again right after without the marker stays excluded).
        std::string text;
    };

    virtual Read read() = 0;
    virtual Result<void> write(const std::string& text) = 0;

    // True once the connection to the desktop is gone for good; the watcher then opens a new one.
    virtual bool lost() const { return false; }

    // True when `wait` returns early on every change (and on a lost connection): the watcher then
    // needs no polling and waits up to event_wait between reads.
    virtual bool told_of_changes() const { return false; }

    // Waits at most `timeout` for a request. A platform that learns of clipboard changes by events
    // may return `timeout` early to make the watcher poll at once.
    virtual RecvStatus wait(Receiver<Set>& requests, Set& out, std::chrono::milliseconds timeout)
    {
        return requests.receive_blocking(out, timeout);
    }
};

// A desktop that survives its display server going away: while the connection is lost, reads find
// nothing and writes fail, and every `retry` a new connection is tried through `open`. `what` names
// the display server in log lines and errors ("the X display"). Fails when the first `open` does.
inline constexpr std::chrono::milliseconds reconnect_interval{1000};
Result<std::unique_ptr<Desktop>> reconnecting(std::string what, std::function<Result<std::unique_ptr<Desktop>>()> open,
                                              std::chrono::milliseconds retry = reconnect_interval);

// The UTF-8 form of Latin-1 bytes.
std::string latin1_to_utf8(std::string_view s);

// Starts the desktop watcher on a thread named "clipboard". `open` runs on that thread and makes the
// platform object; its failure is returned here. Returns once the thread is ready.
Result<Pair> start_desktop(std::function<Result<std::unique_ptr<Desktop>>()> open);

// True when the text is empty or only white space in the Unicode sense.
bool is_blank(std::string_view text);

}  // namespace karvo::clip
