#include "mesh/endpoint/udp_path.hpp"

#include "base/log.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace karvo::mesh::endpoint {

namespace {

constexpr std::size_t batch = 32;      // datagrams per recvmmsg
constexpr std::size_t rounds = 8;      // recvmmsg calls before yielding to other work
constexpr std::size_t slot_size = 2048;  // larger datagrams are not QUIC we speak; dropped

ngtcp2_addr addr_of(sockaddr_storage& ss, socklen_t len)
{
    ngtcp2_addr a;
    a.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ss);
    a.addrlen = len;
    return a;
}

}  // namespace

udp::endpoint to_endpoint(const ngtcp2_addr& a)
{
    udp::endpoint ep;
    if (a.addrlen <= ep.capacity()) {
        std::memcpy(ep.data(), a.addr, a.addrlen);
        ep.resize(a.addrlen);
    }
    return ep;
}

struct UdpPath::Buffers {
    std::array<std::array<std::uint8_t, slot_size>, batch> data;
    std::array<sockaddr_storage, batch> from;
    std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))>, batch> control;
    std::array<iovec, batch> iov;
    std::array<mmsghdr, batch> msgs;
};

UdpPath::UdpPath(asio::strand<asio::any_io_executor> strand, udp::socket sock, udp::endpoint local)
    : strand_(std::move(strand)), sock_(std::move(sock)), local_(local), bufs_(std::make_unique<Buffers>())
{
}

Result<std::shared_ptr<UdpPath>> UdpPath::open(asio::strand<asio::any_io_executor> strand, udp::endpoint bind)
{
    udp::socket sock(strand);
    boost::system::error_code ec;
    sock.open(bind.protocol(), ec);
    if (ec) return Error::from_code(ec).context("cannot open a UDP socket");
    int fd = sock.native_handle();
    int one = 1;
    if (bind.address().is_v6()) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0)
            return Error::from_errno(errno).context("cannot ask for IPv6 packet information");
    } else {
        if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
            return Error::from_errno(errno).context("cannot ask for IPv4 packet information");
    }
    // Bursts of a large clip must not overflow the default buffers; the kernel caps these.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sock.bind(bind, ec);
    if (ec)
        return Error::from_code(ec).context("cannot bind the peer endpoint's UDP socket to " + bind.address().to_string() +
                                            " port " + std::to_string(bind.port()));
    sock.non_blocking(true, ec);
    auto local = sock.local_endpoint(ec);
    if (ec) return Error::from_code(ec).context("cannot read the bound address");
    return std::shared_ptr<UdpPath>(new UdpPath(std::move(strand), std::move(sock), local));
}

void UdpPath::start(std::weak_ptr<PacketSink> sink)
{
    sink_ = std::move(sink);
    wait_readable();
}

void UdpPath::wait_readable()
{
    if (closed_) return;
    sock_.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->closed_) return;
        self->drain();
        self->wait_readable();
    });
}

void UdpPath::drain()
{
    auto sink = sink_.lock();
    if (!sink) return;
    auto& b = *bufs_;
    const bool v6 = local_.address().is_v6();
    for (std::size_t round = 0; round < rounds && !closed_; ++round) {
        for (std::size_t i = 0; i < batch; ++i) {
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
        int n = ::recvmmsg(sock_.native_handle(), b.msgs.data(), batch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                log::debug(log::mesh, "UDP receive failed", {{"error", std::strerror(errno)}});
            break;
        }
        for (int i = 0; i < n; ++i) {
            auto& h = b.msgs[i].msg_hdr;
            if (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
            // The destination address the datagram was sent to is our local address on this path.
            sockaddr_storage to{};
            socklen_t tolen = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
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
            if (tolen == 0) {
                std::memcpy(&to, local_.data(), local_.size());
                tolen = static_cast<socklen_t>(local_.size());
            }
            ngtcp2_addr local = addr_of(to, tolen);
            ngtcp2_addr remote = addr_of(b.from[i], h.msg_namelen);
            Datagram d{this, &local, &remote, {b.data[i].data(), b.msgs[i].msg_len}, 0};
            sink->on_datagram(d);
            if (closed_) return;
        }
        if (static_cast<std::size_t>(n) < batch) break;
    }
    if (!closed_) sink->on_batch_end();
}

SendResult UdpPath::send(const ngtcp2_addr& local, const ngtcp2_addr& remote, std::span<const std::uint8_t> bytes,
                         std::uint8_t)
{
    if (closed_) return SendResult::failed;
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr h{};
    h.msg_name = remote.addr;
    h.msg_namelen = remote.addrlen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
    // Leave from the address the peer knows us by (the socket may be bound to every interface).
    if (local.addr && local.addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(local.addr);
        if (sin->sin_addr.s_addr != htonl(INADDR_ANY)) {
            h.msg_control = control.data();
            h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo pi{};
            pi.ipi_spec_dst = sin->sin_addr;
            std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        }
    } else if (local.addr && local.addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(local.addr);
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
        ssize_t n = ::sendmsg(sock_.native_handle(), &h, MSG_DONTWAIT);
        if (n >= 0) return SendResult::sent;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::would_block;
        // Unreachable networks and the like: the packet is lost, QUIC recovers or times out.
        log::debug(log::mesh, "UDP send failed", {{"error", std::strerror(errno)}});
        return SendResult::failed;
    }
}

void UdpPath::notify_writable(std::function<void()> fn)
{
    if (closed_) return;
    writable_.push_back(std::move(fn));
    if (write_wait_) return;
    write_wait_ = true;
    sock_.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
        self->write_wait_ = false;
        if (ec || self->closed_) return;
        auto fns = std::move(self->writable_);
        self->writable_.clear();
        for (auto& f : fns) f();
    });
}

Result<udp::endpoint> UdpPath::local_for(const udp::endpoint& remote) const
{
    if (!local_.address().is_unspecified()) return local_;
    // A connected datagram socket shows which source address the routing table picks.
    udp::socket probe(strand_);
    boost::system::error_code ec;
    probe.open(remote.protocol(), ec);
    if (!ec) probe.connect(remote, ec);
    if (ec) return Error::from_code(ec).context("no route to " + remote.address().to_string());
    auto ep = probe.local_endpoint(ec);
    if (ec) return Error::from_code(ec).context("no route to " + remote.address().to_string());
    return udp::endpoint(ep.address(), local_.port());
}

void UdpPath::close()
{
    if (closed_) return;
    closed_ = true;
    writable_.clear();
    boost::system::error_code ec;
    sock_.close(ec);
}

}  // namespace karvo::mesh::endpoint
