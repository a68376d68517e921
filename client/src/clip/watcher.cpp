// The desktop watcher shared by every platform: what is reported, what is remembered, what is ignored.
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "clip/clipboard.hpp"

#include <algorithm>
#include <future>
#include <thread>

namespace karvo::clip {

namespace {

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Wraps a platform desktop and opens it again after its connection is lost.
class Reconnecting final : public Desktop {
public:
    Reconnecting(std::string what, std::function<Result<std::unique_ptr<Desktop>>()> open,
                 std::chrono::milliseconds retry, std::unique_ptr<Desktop> first)
        : what_(std::move(what)), open_(std::move(open)), retry_(retry), inner_(std::move(first))
    {
    }

    Read read() override
    {
        if (!alive()) return {};
        return inner_->read();
    }

    Result<void> write(const std::string& text) override
    {
        if (!alive()) return Error::msg("the connection to " + what_ + " is closed");
        return inner_->write(text);
    }

    // While the connection is lost, the retries are the events.
    bool told_of_changes() const override { return !inner_ || inner_->told_of_changes(); }

    RecvStatus wait(Receiver<Set>& requests, Set& out, std::chrono::milliseconds timeout) override
    {
        if (alive()) return inner_->wait(requests, out, timeout);
        auto until_retry = std::chrono::ceil<std::chrono::milliseconds>(next_try_ - Clock::now());
        return requests.receive_blocking(out, std::clamp(until_retry, std::chrono::milliseconds{1}, timeout));
    }

private:
    using Clock = std::chrono::steady_clock;

    // Drops a lost connection and tries a new one when it is time; true with a working connection.
    bool alive()
    {
        if (inner_ && !inner_->lost()) return true;
        if (inner_) {
            log::warn(log::clip, "lost the connection to " + what_ + "; the clipboard is not watched until it is back");
            inner_.reset();
            next_try_ = Clock::now() + retry_;
            return false;
        }
        if (Clock::now() < next_try_) return false;
        next_try_ = Clock::now() + retry_;
        auto opened = open_();
        if (!opened) {
            log::debug(log::clip, "cannot reconnect to " + what_ + ": " + opened.error().to_string());
            return false;
        }
        inner_ = std::move(*opened);
        log::info(log::clip, "reconnected to " + what_ + "; the clipboard is watched again");
        return true;
    }

    std::string what_;
    std::function<Result<std::unique_ptr<Desktop>>()> open_;
    std::chrono::milliseconds retry_;
    std::unique_ptr<Desktop> inner_;
    Clock::time_point next_try_{};
};

// A marked text and the same text offered again right after without the marker (a clipboard manager
// that takes over the text when its owner exits, or a bridge to another display server that drops
// the marker) are one secret: the hash of the last marked text tells them apart from other texts.
class SecretMemory {
public:
    void excluded(const std::string& text)
    {
        if (text.empty()) return;
        last_ = std::hash<std::string_view>{}(text);
        remembered_ = true;
    }
    // True when `text` is the secret seen last; any other text ends the memory.
    bool follows_secret(const std::string& text)
    {
        if (!remembered_) return false;
        if (std::hash<std::string_view>{}(text) == last_) return true;
        remembered_ = false;
        return false;
    }

private:
    std::size_t last_ = 0;
    bool remembered_ = false;
};

void run_watcher(Desktop& desktop, Receiver<Set>& requests, ChangeReporter& changes, CurrentText& current)
{
    std::optional<std::string> last_seen;
    SecretMemory secrets;
    // The text on the clipboard at start is remembered, never reported.
    if (auto r = desktop.read(); r.kind == Desktop::ReadKind::text) {
        last_seen = r.text;
        current.set(std::move(r.text));
    }
    auto report = [&](std::string text) { changes.report(std::move(text)); };
    for (;;) {
        Set req;
        auto timeout = changes.holding()           ? ChangeReporter::retry
                       : desktop.told_of_changes() ? event_wait
                                                   : poll_interval;
        auto st = desktop.wait(requests, req, timeout);
        if (st == RecvStatus::closed) return;
        changes.flush();
        if (st == RecvStatus::ok) {
            if (auto w = desktop.write(req.text); !w) {
                log::warn(log::clip, "could not set clipboard: " + w.error().to_string());
                continue;
            }
            last_seen = req.text;
            current.set(req.text);
            if (req.report) report(std::move(req.text));
        }
        auto r = desktop.read();
        if (r.kind == Desktop::ReadKind::excluded) secrets.excluded(r.text);
        if (r.kind != Desktop::ReadKind::text) continue;
        if (secrets.follows_secret(r.text)) continue;
        if (last_seen && last_seen->size() == r.text.size() && *last_seen == r.text) continue;
        last_seen = r.text;
        current.set(r.text);
        if (!is_blank(r.text) && r.text.size() <= report_limit) report(std::move(r.text));
    }
}

}  // namespace

Result<std::unique_ptr<Desktop>> reconnecting(std::string what, std::function<Result<std::unique_ptr<Desktop>>()> open,
                                              std::chrono::milliseconds retry)
{
    auto first = open();
    if (!first) return std::move(first).error();
    return std::unique_ptr<Desktop>(
        std::make_unique<Reconnecting>(std::move(what), std::move(open), retry, std::move(*first)));
}

std::string latin1_to_utf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char ch : s) utf8::append(out, static_cast<unsigned char>(ch));
    return out;
}

bool is_blank(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size())
        if (!is_unicode_space(utf8::next(text, i))) return false;
    return true;
}

Result<Pair> start_desktop(std::function<Result<std::unique_ptr<Desktop>>()> open)
{
    auto [req_tx, req_rx] = channel<Set>(0);
    auto [chg_tx, chg_rx] = channel<std::string>(change_capacity);
    auto current = std::make_shared<CurrentText>();
    std::promise<Result<void>> ready;
    auto ready_future = ready.get_future();
    std::thread thread;
    try {
        thread =
            std::thread([open = std::move(open), rx = std::move(req_rx), reporter = ChangeReporter(std::move(chg_tx)),
                         current, ready = std::move(ready)]() mutable {
                set_thread_name("clipboard");
                Result<std::unique_ptr<Desktop>> desktop = Error::msg("the clipboard could not be opened");
                try {
                    desktop = open();
                } catch (const std::exception& e) {
                    desktop = Error::msg(e.what());
                }
                if (!desktop) {
                    ready.set_value(std::move(desktop).error());
                    return;
                }
                ready.set_value(Result<void>{});
                run_watcher(**desktop, rx, reporter, *current);
            });
    } catch (const std::system_error& e) {
        return Error::from_code(e.code()).context("starting the clipboard thread");
    }
    auto worker = std::make_unique<Worker>(std::move(thread), req_tx);
    Result<void> r = Error::msg("the clipboard thread ended before it was ready");
    try {
        r = ready_future.get();
    } catch (const std::future_error&) {
    }
    if (!r) return std::move(r).error();
    return Pair{Clipboard(std::move(req_tx), current), std::move(chg_rx), std::move(worker)};
}

}  // namespace karvo::clip
