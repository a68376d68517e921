// The in-memory clipboard.
#include "clip/clipboard.hpp"


namespace karvo::clip {

Pair virtual_()
{
    auto [req_tx, req_rx] = channel<Set>(0);
    auto [chg_tx, chg_rx] = channel<std::string>(change_capacity);
    auto current = std::make_shared<CurrentText>();
    std::thread thread([rx = std::move(req_rx), reporter = ChangeReporter(std::move(chg_tx)), current]() mutable {
        for (;;) {
            Set req;
            std::optional<std::chrono::steady_clock::duration> wait;
            if (reporter.holding()) wait = ChangeReporter::retry;
            auto st = rx.receive_blocking(req, wait);
            if (st == RecvStatus::closed) return;
            reporter.flush();
            if (st != RecvStatus::ok) continue;
            current->set(req.text);
            if (req.report) reporter.report(std::move(req.text));
        }
    });
    auto worker = std::make_unique<Worker>(std::move(thread), req_tx);
    return Pair{Clipboard(std::move(req_tx), current), std::move(chg_rx), std::move(worker)};
}

}  // namespace karvo::clip
