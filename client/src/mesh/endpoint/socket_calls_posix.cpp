/*
 * POSIX versions of the datagram-socket calls, built from setsockopt, recvmsg and sendmsg. Packet
 * information travels as ancillary control messages: receive reads the IP_PKTINFO or IPV6_PKTINFO
 * message the kernel attaches after want_packet_info, and send_from attaches one to choose the
 * source address. None of these functions block, and failures come back as error codes or result
 * values, not as exceptions.
 */
#include "mesh/endpoint/socket_calls.hpp"

#include "base/log.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace karvo::mesh::endpoint::sockets {

namespace {

// Sets `ec` from errno on failure and leaves it untouched on success, so callers pass in a cleared
// code.
void setopt(udp::socket& s, int level, int name, const void* value, socklen_t len, boost::system::error_code& ec)
{
    if (::setsockopt(s.native_handle(), level, name, value, len) != 0)
        ec.assign(errno, boost::system::system_category());
}

}  // namespace

// Only the option for the socket's own family is set; a dual-stack IPv6 socket is asked for IPv6
// packet information only.
Result<void> want_packet_info(udp::socket& s, bool v6)
{
    int one = 1;
    boost::system::error_code ec;
    if (v6) {
        setopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one, ec);
        if (ec) return Error::from_code(ec).context("cannot ask for IPv6 packet information");
    } else {
        setopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof one, ec);
        if (ec) return Error::from_code(ec).context("cannot ask for IPv4 packet information");
    }
    return {};
}

void share_port(udp::socket& s, boost::system::error_code& ec)
{
    int on = 1;
    setopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on, ec);
}

Receive receive(udp::socket& s, std::span<std::uint8_t> buf, Received& out)
{
    sockaddr_storage src{};
    iovec iov{buf.data(), buf.size()};
    // Room for one IPv6 packet-information message plus one int-sized message; a larger control
    // set sets MSG_CTRUNC.
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))> control{};
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n;
    // MSG_DONTWAIT makes this one non-blocking attempt whatever the socket's mode; an interrupted
    // call is retried.
    do n = ::recvmsg(s.native_handle(), &msg, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // EAGAIN and EWOULDBLOCK just mean nothing is waiting, so they are not logged.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            log::debug(log::mesh, "UDP receive failed", {{"error", std::strerror(errno)}});
        return Receive::none;
    }
    // A truncated datagram, or truncated packet information, is reported as cut. The kernel has
    // already taken the datagram off the queue, so it is lost.
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return Receive::cut;
    out = Received{};
    out.size = static_cast<std::size_t>(n);
    // Copies the raw source sockaddr into the Asio endpoint and resizes it to the length the
    // kernel gave.
    if (msg.msg_namelen > out.from.capacity()) return Receive::cut;
    std::memcpy(out.from.data(), &src, msg.msg_namelen);
    out.from.resize(msg.msg_namelen);
    // If no packet-information message is present, `to` stays empty and `ifindex` stays 0.
    for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out.ifindex = static_cast<unsigned>(info.ipi_ifindex);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &info.ipi_addr, b.size());
            out.to = asio::ip::address_v4(b);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out.ifindex = info.ipi6_ifindex;
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &info.ipi6_addr, b.size());
            out.to = asio::ip::address_v6(b);
        }
    }
    return Receive::got;
}

SendResult send_from(udp::socket& s, const ngtcp2_addr& local, const ngtcp2_addr& remote,
                     std::span<const std::uint8_t> bytes)
{
    // sendmsg only reads the buffer; the const_cast is just to fit iovec's non-const pointer.
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr h{};
    h.msg_name = remote.addr;
    h.msg_namelen = remote.addrlen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    // Sized for in6_pktinfo, which is larger than in_pktinfo, so the one buffer serves both
    // families.
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
    if (local.addr && local.addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(local.addr);
        // With a wildcard local address no control message is attached and the kernel picks the
        // source itself.
        if (sin->sin_addr.s_addr != htonl(INADDR_ANY)) {
            h.msg_control = control.data();
            h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo pi{};
            // Only the source address is set; ipi_ifindex stays 0, so the routing table picks the
            // interface.
            pi.ipi_spec_dst = sin->sin_addr;
            std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        }
    } else if (local.addr && local.addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(local.addr);
        if (!IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) {
            h.msg_control = control.data();
            h.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo pi{};
            pi.ipi6_addr = sin6->sin6_addr;
            std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        }
    }
    for (;;) {
        ssize_t n = ::sendmsg(s.native_handle(), &h, MSG_DONTWAIT);
        if (n >= 0) return SendResult::sent;
        if (errno == EINTR) continue;
        // ENOBUFS is treated like a full socket buffer: the caller waits and retries instead of
        // counting the packet lost.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::would_block;
        // Unreachable networks and the like: the packet is lost, QUIC recovers or times out.
        log::debug(log::mesh, "UDP send failed", {{"error", std::strerror(errno)}});
        return SendResult::failed;
    }
}

void membership(udp::socket& s, const asio::ip::address& group, unsigned ifindex, bool join,
                boost::system::error_code& ec)
{
    if (group.is_v4()) {
        // ip_mreqn selects the interface by index, not by an interface address.
        ip_mreqn req{};
        auto b = group.to_v4().to_bytes();
        std::memcpy(&req.imr_multiaddr, b.data(), b.size());
        req.imr_ifindex = static_cast<int>(ifindex);
        setopt(s, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req, sizeof req, ec);
    } else {
        ipv6_mreq req{};
        auto b = group.to_v6().to_bytes();
        std::memcpy(&req.ipv6mr_multiaddr, b.data(), b.size());
        // IPv6 membership takes the interface index directly; 0 leaves the choice to the system.
        req.ipv6mr_interface = ifindex;
        setopt(s, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &req, sizeof req, ec);
    }
}

void multicast_interface(udp::socket& s, bool v6, unsigned ifindex, boost::system::error_code& ec)
{
    if (!v6) {
        // The same ip_mreqn form as for membership, with only the interface index filled in.
        ip_mreqn req{};
        req.imr_ifindex = static_cast<int>(ifindex);
        setopt(s, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req, ec);
    } else {
        int index = static_cast<int>(ifindex);
        setopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index, ec);
    }
}

// Joining a group the socket already belongs to fails with EADDRINUSE, so callers can treat that
// as success.
bool already_member(const boost::system::error_code& ec) { return ec.value() == EADDRINUSE; }

}  // namespace karvo::mesh::endpoint::sockets
