// The in-memory clipboard.
#include "clip/clipboard.hpp"

#include <thread>

namespace karvo::clip {

Pair virtual_()
{
    auto [req_tx, req_rx] = channel<Set>(0);
    auto [chg_tx, chg_rx] = channel<std::string>(change_capacity);
    auto current = std::make_shared<CurrentText>();
    std::thread([rx = std::move(req_rx), tx = std::move(chg_tx), current]() mutable {
        Set req;
        while (rx.receive_blocking(req) == RecvStatus::ok) {
            current->set(req.text);
            // A dropped reader discards the report.
            if (req.report) tx.send_blocking(std::move(req.text));
        }
    }).detach();
    return Pair{Clipboard(std::move(req_tx), current), std::move(chg_rx)};
}

}  // namespace karvo::clip
