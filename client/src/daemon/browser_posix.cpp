// Linux: hand the link to xdg-open in a detached grandchild, so no zombie is left and nothing waits.
#include "daemon/browser.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace karvo::daemon {

Result<void> open_in_browser(const std::string& url)
{
    if (!is_web_link(url)) return Error::msg("not an http or https link");
    // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
    const char* opener = "xdg-open";
    std::string arg = url;
    char* argv[] = {const_cast<char*>(opener), arg.data(), nullptr};
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return Error::from_errno(err);
    }
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execvp(opener, argv);
        int err = errno;
        (void)!::write(pipe_fds[1], &err, sizeof err);  // tells the caller exec failed
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The pipe closes on a successful exec (close-on-exec) or carries exec's error.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(pipe_fds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    if (n == static_cast<ssize_t>(sizeof err)) return Error::from_errno(err).context("starting xdg-open");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::msg("could not start xdg-open");
    return {};
}

}  // namespace karvo::daemon
