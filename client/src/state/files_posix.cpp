// Files and names on POSIX systems: O_NOFOLLOW, mode 0600, fsync, flock.
#include "state/files.hpp"
#include "state/state.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace karvo::state {

namespace files {

Result<std::optional<std::string>> read_whole(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file gives nullopt, unlike an empty one, which gives an empty string.
        if (errno == ENOENT) return std::optional<std::string>{};
        return Error::from_errno(errno);
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close can overwrite it.
            int err = errno;
            ::close(fd);
            return Error::from_errno(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

std::optional<std::string> system_hostname()
{
    // Runs the program through the shell with its errors discarded.
    FILE* p = ::popen("hostname 2>/dev/null", "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    // A shell that could not find the program exits with 127 and prints nothing useful.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && out.empty()) return std::nullopt;
    return out;
}

}  // namespace files

std::optional<fs::path> config_dir()
{
    // XDG_CONFIG_HOME is used only when set, non-empty and absolute; otherwise HOME=/home/u gives
    // /home/u/.config.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
    return std::nullopt;
}

Result<void> write_private(const fs::path& path, std::string_view bytes, const std::function<void()>& before_rename)
{
    fs::path tmp = path;
    // The temporary sits beside the target, e.g. state.json gives state.tmp, so the rename stays
    // in one directory.
    tmp.replace_extension("tmp");
    // O_NOFOLLOW refuses a symbolic link at the temporary path; mode 0600 applies only when the
    // file is created.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::from_errno(errno);
    auto fail = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Error::from_errno(err);
    };
    // An older temporary file may have had wider permissions.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename can make it the file's content.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Error::from_errno(err);
    }
    // Runs once the new content is durable and before it replaces the old file.
    if (before_rename) before_rename();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Error::from_errno(err);
    }
    // Make the rename itself durable.
    auto parent = path.parent_path();
    // An empty parent means the file is in the working directory; failing to open the directory is
    // ignored.
    int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

FileLock::~FileLock()
{
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

Result<std::optional<FileLock>> try_lock_file(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error::from_errno(errno).context("opening " + path.string());
    // Non-blocking exclusive lock, retried only when interrupted by a signal.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        // Another holder has the lock: that gives nullopt, not an error.
        if (err == EWOULDBLOCK) return std::optional<FileLock>{};
        return Error::from_errno(err).context("locking " + path.string());
    }
    return std::optional<FileLock>(FileLock(fd));
}

}  // namespace karvo::state
