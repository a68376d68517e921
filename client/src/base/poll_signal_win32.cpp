// Windows has no descriptor for poll(): a channel there offers none, and its receivers wait on it directly.
#include "base/channel.hpp"

#include <cerrno>

namespace karvo::detail {

int open_poll_signal()
{
    errno = ENOSYS;
    return -1;
}

void raise_poll_signal(int) {}
void clear_poll_signal(int) {}
void close_poll_signal(int) {}

}  // namespace karvo::detail
