/*
 * Helpers for tests that need their own networks. sh runs shell commands and fails the test on a
 * non-zero status. NetNamespace creates a namespace named per process, with loopback up and IPv6
 * duplicate detection off. remove_stale_namespaces deletes such namespaces once their process is
 * gone.
 */
#include "discovery/netns.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace karvo::test {

namespace {
const std::string prefix = "karvo-disc-";
}

int sh(const std::string& command)
{
    int status = std::system(command.c_str());
    // EXPECT rather than ASSERT, so the failure is recorded and the test carries on.
    EXPECT_EQ(status, 0) << command;
    return status;
}

NetNamespace::NetNamespace(const std::string& suffix) : name_(prefix + std::to_string(getpid()) + "-" + suffix)
{
    sh("ip netns add " + name_);
    sh(exec("ip link set lo up"));
    // Addresses are usable at once: no duplicate detection delays IPv6 link-local ones.
    sh(exec("sh -c 'echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad && echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad'"));
}

NetNamespace::~NetNamespace() { std::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }

void NetNamespace::enter_on_this_thread() const
{
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();  // going on would touch the wrong network
    ::close(fd);
}

void remove_stale_namespaces()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
        auto name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        // The pid follows the prefix, and atoi stops at the '-' before the suffix. A namespace is
        // deleted only when kill reports ESRCH (no such process), so namespaces of live processes
        // stay.
        auto pid = std::atoi(name.c_str() + prefix.size());
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) std::system(("ip netns del " + name + " 2>/dev/null").c_str());
    }
}

}  // namespace karvo::test
