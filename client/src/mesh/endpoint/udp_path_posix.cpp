// Receiving on Linux: up to 32 datagrams per recvmmsg call.
#include "mesh/endpoint/udp_path.hpp"

#include "base/log.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace karvo::mesh::endpoint {

namespace {

// Up to 32 × 8 = 256 datagrams are read per drain before it returns to the read wait.
constexpr std::size_t batch = 32;        // datagrams per recvmmsg
constexpr std::size_t rounds = 8;        // recvmmsg calls before yielding to other work
// A longer datagram comes back with MSG_TRUNC set and is skipped below.
constexpr std::size_t slot_size = 2048;  // larger datagrams are not QUIC we speak; dropped

// The result points into `ss` and is valid only while `ss` lives.
ngtcp2_addr addr_of(sockaddr_storage& ss, socklen_t len)
{
    ngtcp2_addr a;
    a.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ss);
    a.addrlen = len;
    return a;
}

}  // namespace

struct UdpPath::Buffers {
    std::array<std::array<std::uint8_t, slot_size>, batch> data;
    std::array<sockaddr_storage, batch> from;
    // Each control slot is sized for the larger IPv6 packet info, so one layout serves both
    // families.
    std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))>, batch> control;
    std::array<iovec, batch> iov;
    std::array<mmsghdr, batch> msgs;
};

// The receive buffers, 32 slots of 2048 bytes plus headers, are allocated once per path.
UdpPath::UdpPath(asio::strand<asio::any_io_executor> strand, udp::socket sock, udp::endpoint local)
    : strand_(std::move(strand)), sock_(std::move(sock)), local_(std::move(local)), bufs_(std::make_unique<Buffers>())
{
}

UdpPath::~UdpPath() = default;

void UdpPath::drain()
{
    // With no sink left, nothing is read.
    auto sink = sink_.lock();
    if (!sink) return;
    auto& b = *bufs_;
    const bool v6 = local_.address().is_v6();
    for (std::size_t round = 0; round < rounds && !closed_; ++round) {
        for (std::size_t i = 0; i < batch; ++i) {
            // The headers are rebuilt every round because recvmmsg overwrites msg_namelen,
            // msg_controllen and msg_flags.
            b.iov[i] = {b.data[i].data(), slot_size};
            auto& h = b.msgs[i].msg_hdr;
            std::memset(&h, 0, sizeof h);
            h.msg_name = &b.from[i];
            h.msg_namelen = sizeof(sockaddr_storage);
            h.msg_iov = &b.iov[i];
            h.msg_iovlen = 1;
            h.msg_control = b.control[i].data();
            h.msg_controllen = b.control[i].size();
        }
        // With MSG_DONTWAIT and no timeout the call returns at once when the queue is empty.
        int n = ::recvmmsg(sock_.native_handle(), b.msgs.data(), batch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            // EAGAIN, EWOULDBLOCK and EINTR only mean nothing is left to read, so they are not
            // logged.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                log::debug(log::mesh, "UDP receive failed", {{"error", std::strerror(errno)}});
            break;
        }
        for (int i = 0; i < n; ++i) {
            auto& h = b.msgs[i].msg_hdr;
            // A datagram whose payload or control data was cut is dropped, since its bytes or its
            // destination would be incomplete.
            if (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
            // The destination address the datagram was sent to is our local address on this path.
            sockaddr_storage to{};
            socklen_t tolen = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                // Packet info carries only the address; the socket's own bound port is filled in,
                // and the family follows the socket's.
                if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo pi;
                    std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                    auto* sin = reinterpret_cast<sockaddr_in*>(&to);
                    sin->sin_family = AF_INET;
                    sin->sin_addr = pi.ipi_addr;
                    sin->sin_port = htons(local_.port());
                    tolen = sizeof(sockaddr_in);
                } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo pi;
                    std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
                    sin6->sin6_family = AF_INET6;
                    sin6->sin6_addr = pi.ipi6_addr;
                    sin6->sin6_port = htons(local_.port());
                    tolen = sizeof(sockaddr_in6);
                }
            }
            // Without packet info, the socket's bound address stands as the local address.
            if (tolen == 0) {
                std::memcpy(&to, local_.data(), local_.size());
                tolen = static_cast<socklen_t>(local_.size());
            }
            ngtcp2_addr local = addr_of(to, tolen);
            ngtcp2_addr remote = addr_of(b.from[i], h.msg_namelen);
            // The addresses and payload point into Buffers and the stack, so they are valid only
            // during on_datagram.
            Datagram d{this, &local, &remote, {b.data[i].data(), b.msgs[i].msg_len}, 0};
            sink->on_datagram(d);
            // The sink may close the path inside on_datagram; returning here also skips
            // on_batch_end.
            if (closed_) return;
        }
        // A short batch means the queue is empty.
        if (static_cast<std::size_t>(n) < batch) break;
    }
    // This runs once per drain, after every datagram has been delivered.
    if (!closed_) sink->on_batch_end();
}

}  // namespace karvo::mesh::endpoint
