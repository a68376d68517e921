#include "support/netns.hpp"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace karvo::test {

std::string enter_private_network()
{
    // As root a new network namespace is enough; otherwise a user namespace makes us root in it.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string err;
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        err = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    } else {
        ifr.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    }
    ::close(fd);
    return err;
}

}  // namespace karvo::test
