/*
 * Takes a non-blocking exclusive flock on a file, which is opened or created with mode 0600. The
 * descriptor goes to a FileLock, and closing it releases the lock.
 */
#include "state/state.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace karvo::state {

FileLock::~FileLock()
{
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<std::optional<FileLock>> try_lock_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error::from_errno(errno).context("opening " + path.string());
    // An interrupted call is retried. Any other failure closes the descriptor first, so a failed
    // attempt holds nothing open.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::optional<FileLock>{};
        return Error::from_errno(err).context("locking " + path.string());
    }
    return std::optional<FileLock>(FileLock(fd));
}

}  // namespace karvo::state
