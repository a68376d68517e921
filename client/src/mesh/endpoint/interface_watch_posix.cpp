// Link and address changes from a netlink route socket.
#include "mesh/endpoint/interface_watch.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace karvo::mesh::endpoint {

namespace {

namespace asio = boost::asio;

// Size of the receive buffer used to drain the socket. A message larger than this is cut short,
// which is harmless because the contents are thrown away.
constexpr std::size_t netlink_buffer = 8192;

class NetlinkWatch final : public InterfaceWatch {
public:
    NetlinkWatch(const asio::any_io_executor& ex, int fd) : sock_(ex, fd) {}

    asio::awaitable<bool> next() override
    {
        boost::system::error_code ec;
        // This waits for readability without reading anything, so the drain below can read
        // synchronously. redirect_error puts a cancellation caused by close() into `ec` instead of
        // throwing it.
        co_await sock_.async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
        // The is_open check also covers a close() that lands after the wait has already completed.
        if (ec || !sock_.is_open()) co_return false;
        // What changed does not matter: any message (or an overrun) means look again.
        while (::recv(sock_.native_handle(), buf_.data(), buf_.size(), MSG_DONTWAIT) > 0) {}
        co_return true;
    }

    void close() override
    {
        boost::system::error_code ec;
        // The error_code overload keeps a second close from throwing.
        sock_.close(ec);
    }

private:
    asio::posix::stream_descriptor sock_;
    std::array<char, netlink_buffer> buf_{};
};

}  // namespace

Result<std::unique_ptr<InterfaceWatch>> InterfaceWatch::open(const asio::any_io_executor& ex)
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return Error::from_errno(errno).context("no netlink socket");
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Subscribes to link changes and to IPv4 and IPv6 address changes; route changes are not
    // watched.
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // errno is saved first because ::close may overwrite it.
        int err = errno;
        ::close(fd);
        return Error::from_errno(err).context("cannot listen to netlink");
    }
    // From here the stream_descriptor owns `fd` and closes it.
    return std::unique_ptr<InterfaceWatch>(new NetlinkWatch(ex, fd));
}

}  // namespace karvo::mesh::endpoint
