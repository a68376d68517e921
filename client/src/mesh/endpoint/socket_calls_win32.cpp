// Winsock's forms of the calls: WSARecvMsg (found through WSAIoctl) and WSASendMsg with
// IP_PKTINFO / IPV6_PKTINFO control messages, one datagram per call.
#include "mesh/endpoint/socket_calls.hpp"

#include "base/log.hpp"
#include "base/win32.hpp"

#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>
#include <mutex>

namespace karvo::mesh::endpoint::sockets {

namespace {

// On success `ec` is left as it was, so callers pass a cleared code; on failure it gets the
// Winsock error.
void setopt(udp::socket& s, int level, int name, const void* value, int len, boost::system::error_code& ec)
{
    if (::setsockopt(s.native_handle(), level, name, static_cast<const char*>(value), len) == SOCKET_ERROR)
        ec.assign(WSAGetLastError(), boost::system::system_category());
}

// WSARecvMsg is not exported: every provider hands out its own through WSAIoctl. The one of the
// first socket that asks serves them all (they are all the system's UDP provider).
LPFN_WSARECVMSG recvmsg_fn(SOCKET sock)
{
    // The lookup runs once per process; if that first lookup fails, `fn` stays null and every
    // later call gets null without another try.
    static std::once_flag once;
    static LPFN_WSARECVMSG fn = nullptr;
    std::call_once(once, [sock] {
        GUID guid = WSAID_WSARECVMSG;
        DWORD got = 0;
        // On success the call writes the provider's function pointer straight into `fn`.
        if (WSAIoctl(sock, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &got, nullptr,
                     nullptr) == SOCKET_ERROR)
            fn = nullptr;
    });
    return fn;
}

// Room for one IN6_PKTINFO control message (the larger of the two).
constexpr std::size_t control_room = 64;
// Checks at build time that one IPv6 packet-info message with its header and padding fits; the
// IPv4 one is smaller.
static_assert(WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) <= control_room);

}  // namespace

Result<void> want_packet_info(udp::socket& s, bool v6)
{
    DWORD one = 1;
    boost::system::error_code ec;
    // The family picks level and option, e.g. v6 gives IPPROTO_IPV6 with IPV6_PKTINFO; this makes
    // each received datagram carry its destination address and interface.
    setopt(s, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_PKTINFO : IP_PKTINFO, &one, sizeof one, ec);
    if (ec)
        return Error::from_code(ec).context(v6 ? "cannot ask for IPv6 packet information"
                                               : "cannot ask for IPv4 packet information");
    // Without this, an ICMP port-unreachable for an earlier send fails the next receive.
    BOOL off = FALSE;
    DWORD got = 0;
    // Its result is not checked; only the packet-info option and the WSARecvMsg lookup decide the
    // outcome.
    WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
    // Doing the lookup here makes a missing WSARecvMsg show up at setup instead of as silent empty
    // receives.
    if (!recvmsg_fn(s.native_handle())) return win32::last_error("WSAIoctl(WSARecvMsg)");
    return {};
}

void share_port(udp::socket&, boost::system::error_code&)
{
    // SO_REUSEADDR (set through Asio) is all Windows has: it already lets sockets share the port.
}

// Reads at most one datagram: `none` when nothing could be read, `cut` when data or control was
// truncated, `got` with `out` filled otherwise.
Receive receive(udp::socket& s, std::span<std::uint8_t> buf, Received& out)
{
    auto fn = recvmsg_fn(s.native_handle());
    if (!fn) return Receive::none;
    sockaddr_storage src{};
    WSABUF data{static_cast<ULONG>(buf.size()), reinterpret_cast<CHAR*>(buf.data())};
    // Aligned for the control header so WSA_CMSG_FIRSTHDR can read it in place.
    alignas(WSACMSGHDR) std::array<char, control_room> control{};
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&src);
    // On input the room for the sender's address; on return its actual length, used below.
    msg.namelen = sizeof src;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control = {static_cast<ULONG>(control.size()), control.data()};
    DWORD n = 0;
    if (fn(s.native_handle(), &msg, &n, nullptr, nullptr) == SOCKET_ERROR) {
        int err = WSAGetLastError();
        // The datagram was larger than `buf`.
        if (err == WSAEMSGSIZE) return Receive::cut;
        // Would-block means no datagram is queued; connection resets stay quiet as well; other
        // errors are only logged, and all of them give `none`.
        if (err != WSAEWOULDBLOCK && err != WSAECONNRESET)
            log::debug(log::mesh, "UDP receive failed", {{"error", win32::message(static_cast<unsigned long>(err))}});
        return Receive::none;
    }
    // A cut control area could lose the packet info, so it counts as a cut datagram.
    if (msg.dwFlags & (MSG_TRUNC | MSG_CTRUNC)) return Receive::cut;
    // Reset so that `to` and `ifindex` from an earlier datagram do not remain when no packet info
    // arrives.
    out = Received{};
    out.size = n;
    // A sender address longer than `out.from` can hold is reported as cut.
    if (static_cast<std::size_t>(msg.namelen) > out.from.capacity()) return Receive::cut;
    std::memcpy(out.from.data(), &src, static_cast<std::size_t>(msg.namelen));
    out.from.resize(static_cast<std::size_t>(msg.namelen));
    // Every control message is walked; only the two packet-info kinds are used, the rest are
    // skipped.
    for (auto* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            // Copied out rather than cast, so no alignment of the control data is assumed.
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            out.ifindex = info.ipi_ifindex;
            asio::ip::address_v4::bytes_type b;
            // The address is in network order, the same order as asio's bytes, so a plain byte
            // copy keeps it.
            std::memcpy(b.data(), &info.ipi_addr, b.size());
            out.to = asio::ip::address_v4(b);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            IN6_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            out.ifindex = info.ipi6_ifindex;
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &info.ipi6_addr, b.size());
            out.to = asio::ip::address_v6(b);
        }
    }
    return Receive::got;
}

// Sends one datagram to `remote`; a specific `local` address is attached as packet info so it
// becomes the source, while a null or unspecified `local` leaves the choice to the system.
SendResult send_from(udp::socket& s, const ngtcp2_addr& local, const ngtcp2_addr& remote,
                     std::span<const std::uint8_t> bytes)
{
    WSABUF data{static_cast<ULONG>(bytes.size()), reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(bytes.data()))};
    WSAMSG msg{};
    // The peer's address is used as given, without copying.
    msg.name = reinterpret_cast<sockaddr*>(remote.addr);
    msg.namelen = static_cast<int>(remote.addrlen);
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    alignas(WSACMSGHDR) std::array<char, control_room> control{};
    if (local.addr && local.addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(local.addr);
        // For INADDR_ANY no control message is added and `msg.Control` stays empty.
        if (sin->sin_addr.s_addr != htonl(INADDR_ANY)) {
            // The control length covers exactly one message, so the first header is the only one
            // read.
            msg.Control = {static_cast<ULONG>(WSA_CMSG_SPACE(sizeof(IN_PKTINFO))), control.data()};
            auto* c = WSA_CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
            // Only the source address is set; the interface index stays zero.
            IN_PKTINFO pi{};
            pi.ipi_addr = sin->sin_addr;
            std::memcpy(WSA_CMSG_DATA(c), &pi, sizeof pi);
        }
    } else if (local.addr && local.addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(local.addr);
        if (!IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) {
            msg.Control = {static_cast<ULONG>(WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))), control.data()};
            auto* c = WSA_CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = WSA_CMSG_LEN(sizeof(IN6_PKTINFO));
            IN6_PKTINFO pi{};
            pi.ipi6_addr = sin6->sin6_addr;
            std::memcpy(WSA_CMSG_DATA(c), &pi, sizeof pi);
        }
    }
    DWORD sent = 0;
    if (WSASendMsg(s.native_handle(), &msg, 0, &sent, nullptr, nullptr) != SOCKET_ERROR) return SendResult::sent;
    int err = WSAGetLastError();
    // Out of buffers is treated like would-block: the caller may try the same packet later.
    if (err == WSAEWOULDBLOCK || err == WSAENOBUFS) return SendResult::would_block;
    // Unreachable networks and the like: the packet is lost, QUIC recovers or times out.
    log::debug(log::mesh, "UDP send failed", {{"error", win32::message(static_cast<unsigned long>(err))}});
    return SendResult::failed;
}

void membership(udp::socket& s, const asio::ip::address& group, unsigned ifindex, bool join,
                boost::system::error_code& ec)
{
    if (group.is_v4()) {
        // By interface index: an address in 0.0.0.0/8 names the interface with that index.
        ip_mreq req{};
        auto b = group.to_v4().to_bytes();
        std::memcpy(&req.imr_multiaddr, b.data(), b.size());
        // The index goes in network order as an address, e.g. index 7 becomes 0.0.0.7.
        req.imr_interface.s_addr = htonl(ifindex);
        setopt(s, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req, sizeof req, ec);
    } else {
        ipv6_mreq req{};
        auto b = group.to_v6().to_bytes();
        std::memcpy(&req.ipv6mr_multiaddr, b.data(), b.size());
        // IPv6 takes the interface index as it is.
        req.ipv6mr_interface = ifindex;
        setopt(s, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &req, sizeof req, ec);
    }
}

// Chooses the interface for outgoing multicast by index, encoded like in `membership` for IPv4.
void multicast_interface(udp::socket& s, bool v6, unsigned ifindex, boost::system::error_code& ec)
{
    if (!v6) {
        DWORD index = htonl(ifindex);  // an index in network order, in 0.0.0.0/8
        setopt(s, IPPROTO_IP, IP_MULTICAST_IF, &index, sizeof index, ec);
    } else {
        DWORD index = ifindex;
        setopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index, ec);
    }
}

bool already_member(const boost::system::error_code& ec)
{
    // These two codes count as "already a member", so a repeated join can be told apart from a
    // real failure.
    return ec.value() == WSAEADDRINUSE || ec.value() == WSAEINVAL;
}

}  // namespace karvo::mesh::endpoint::sockets
