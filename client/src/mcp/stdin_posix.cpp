/*
 * Waits on standard input and an eventfd together through poll, so `stop` ends a blocked `read` by
 * making the eventfd readable. If the eventfd cannot be created, only standard input is polled and
 * `stop` does nothing.
 */
#include "mcp/stdin.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace karvo::mcp {

struct StdinSource::Impl {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Impl()
    {
        if (wake >= 0) ::close(wake);
    }
};

StdinSource::StdinSource() : impl_(std::make_unique<Impl>()) {}

StdinSource::~StdinSource() = default;

std::ptrdiff_t StdinSource::read(char* buf, std::size_t size)
{
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
        int n = ::poll(fds, impl_->wake >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        // The wake descriptor is checked before input, so after `stop` the call returns -1 even
        // when bytes are waiting. The counter is never read back, so it stays readable and every
        // later call also returns -1.
        if (impl_->wake >= 0 && (fds[1].revents & POLLIN)) return -1;
        if (fds[0].revents & POLLNVAL) return 0;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(STDIN_FILENO, buf, size);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return 0;
        }
        return got;
    }
}

void StdinSource::stop()
{
    if (impl_->wake >= 0) ::eventfd_write(impl_->wake, 1);
}

}  // namespace karvo::mcp
