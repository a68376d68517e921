#include "base/log.hpp"
#include "clip/desktops.hpp"

#include <cerrno>
#include <cstring>

namespace karvo::clip {

RecvStatus wait_for_request(Receiver<Set>& requests, Set& out, std::chrono::milliseconds timeout,
                            bool& fd_failure_noted, const std::function<bool()>& interrupted,
                            const std::function<void(std::chrono::steady_clock::time_point until, int fd)>& sleep)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto request_slice = std::chrono::milliseconds(20);
    auto deadline = Clock::now() + timeout;
    // Made by the queue on the first call, the same one ever after.
    int request_fd = requests.pollable_fd();
    if (request_fd < 0 && !fd_failure_noted) {
        fd_failure_noted = true;
        std::string why = std::strerror(errno);
        log::warn(log::clip, "cannot make the clipboard's request signal; requests are looked for every 20 ms",
                  {{"error", why}});
    }
    for (;;) {
        // Clear first, then look: a request sent after the clear makes the descriptor readable again.
        requests.clear_pollable_fd();
        switch (requests.try_receive(out)) {
        case TryRecvStatus::ok:
            return RecvStatus::ok;
        case TryRecvStatus::closed:
            return RecvStatus::closed;
        case TryRecvStatus::empty:
            break;
        }
        if (interrupted() || Clock::now() >= deadline) return RecvStatus::timeout;
        // Without the descriptor, sleep in slices and look at the queue after each.
        sleep(request_fd < 0 ? std::min(deadline, Clock::now() + request_slice) : deadline, request_fd);
    }
}

}  // namespace karvo::clip
