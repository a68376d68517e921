#include "support/netns.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace karvo::test {

namespace {

// Reads errno when called, so it must run straight after the failing call, before anything else
// can change it.
std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_proc(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as a failure.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

sockaddr_in ipv4(const char* text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

}  // namespace

std::string enter_private_network()
{
    // As root a new network namespace is enough; otherwise a user namespace makes us root in it.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNET) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failed("unshare");
        // Order matters: the kernel refuses an unprivileged gid_map until setgroups is denied.
        write_proc("/proc/self/setgroups", "deny");
        // Maps id 0 inside to the caller's outside id, one id wide, e.g. "0 1000 1".
        write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("socket");
    std::string err;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first so the set below adds to them instead of replacing them.
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        err = failed("SIOCGIFFLAGS");
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = failed("SIOCSIFFLAGS");
    }
    if (err.empty()) {
        // 224.0.0.0/4 via the loopback, so LAN discovery works between processes of the test.
        rtentry rt{};
        auto dst = ipv4("224.0.0.0"), mask = ipv4("240.0.0.0");
        std::memcpy(&rt.rt_dst, &dst, sizeof dst);
        std::memcpy(&rt.rt_genmask, &mask, sizeof mask);
        rt.rt_flags = RTF_UP;
        char dev[] = "lo";
        rt.rt_dev = dev;
        // EEXIST is accepted, so a route that is already there is not an error.
        if (::ioctl(fd, SIOCADDRT, &rt) != 0 && errno != EEXIST) err = failed("SIOCADDRT");
    }
    ::close(fd);
    // Empty when every step worked; otherwise the text of the first failure.
    return err;
}

}  // namespace karvo::test
