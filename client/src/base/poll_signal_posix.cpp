// The channel's pollable signal on Linux: an eventfd, a counter that polls readable while it is not zero.
#include "base/channel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

namespace karvo::detail {

int open_poll_signal() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// A full counter (after 2^64 - 2 raises without a clear) refuses the write, and is readable anyway.
void raise_poll_signal(int fd) { ::eventfd_write(fd, 1); }

// Reading resets the counter to zero; an empty counter refuses the read (EAGAIN), which is just as good.
void clear_poll_signal(int fd)
{
    eventfd_t value;
    ::eventfd_read(fd, &value);
}

void close_poll_signal(int fd) { ::close(fd); }

}  // namespace karvo::detail
