// The desktop watcher shared by every platform: what is reported, what is remembered, what is ignored.
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "clip/clipboard.hpp"

#include <future>
#include <thread>

namespace karvo::clip {

namespace {

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

void run_watcher(Desktop& desktop, Receiver<Set>& requests, ChangeReporter& changes, CurrentText& current)
{
    std::optional<std::string> last_seen;
    // The text on the clipboard at start is remembered, never reported.
    if (auto r = desktop.read(); r.kind == Desktop::ReadKind::text) {
        last_seen = r.text;
        current.set(std::move(r.text));
    }
    auto report = [&](std::string text) { changes.report(std::move(text)); };
    for (;;) {
        Set req;
        auto st = desktop.wait(requests, req, changes.holding() ? ChangeReporter::retry : poll_interval);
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
        if (r.kind != Desktop::ReadKind::text) continue;
        if (last_seen && last_seen->size() == r.text.size() && *last_seen == r.text) continue;
        last_seen = r.text;
        current.set(r.text);
        if (!is_blank(r.text) && r.text.size() <= report_limit) report(std::move(r.text));
    }
}

}  // namespace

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
        thread = std::thread([open = std::move(open), rx = std::move(req_rx), reporter = ChangeReporter(std::move(chg_tx)),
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
