/*
 * Opens and runs one UDP socket for the QUIC endpoint. open() creates, configures and binds it;
 * start() hands it a sink and begins a readiness loop that calls the platform's drain() whenever
 * data waits; send() writes through the socket helpers with an explicit source address. Writers
 * that find the socket full register callbacks with notify_writable(), and all of them run
 * together on a single write-readiness wait. close() sets a flag that every read and write
 * callback checks, so no work runs after it.
 */
#include "mesh/endpoint/udp_path.hpp"

#include "mesh/endpoint/socket_calls.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <cstring>

namespace karvo::mesh::endpoint {

udp::endpoint to_endpoint(const ngtcp2_addr& a)
{
    udp::endpoint ep;
    const auto len = static_cast<std::size_t>(a.addrlen);  // a socklen_t: an int on Windows
    if (len <= ep.capacity()) {
        std::memcpy(ep.data(), a.addr, len);
        ep.resize(len);
    }
    return ep;
}

Result<std::shared_ptr<UdpPath>> UdpPath::open(asio::strand<asio::any_io_executor> strand, const udp::endpoint& bind)
{
    udp::socket sock(strand);
    boost::system::error_code ec;
    sock.open(bind.protocol(), ec);
    if (ec) return Error::from_code(ec).context("cannot open a UDP socket");
    const bool v6 = bind.address().is_v6();
    // The IPv6 socket is made v6-only so that IPv4 traffic goes to the separate IPv4 socket.
    if (v6) sock.set_option(asio::ip::v6_only(true), ec);
    // Packet info is what lets drain() learn the destination address of each datagram.
    KARVO_TRY(sockets::want_packet_info(sock, v6));
    // Bursts of a large clip must not overflow the default buffers; the system caps these.
    constexpr int buffer_size = 4 << 20;
    sock.set_option(asio::socket_base::receive_buffer_size(buffer_size), ec);
    sock.set_option(asio::socket_base::send_buffer_size(buffer_size), ec);
    sock.bind(bind, ec);
    if (ec)
        return Error::from_code(ec).context("cannot bind the peer endpoint's UDP socket to " +
                                            bind.address().to_string() + " port " + std::to_string(bind.port()));
    sock.non_blocking(true, ec);
    // With port 0 the kernel picks the port, and it is read back here.
    auto local = sock.local_endpoint(ec);
    if (ec) return Error::from_code(ec).context("cannot read the bound address");
    // Plain new is used because the constructor is private.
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
    // The handler holds a shared_ptr, so the path stays alive while a wait is pending. It re-arms
    // after each drain and stops on an error or after close().
    sock_.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->closed_) return;
        self->drain();
        self->wait_readable();
    });
}

SendResult UdpPath::send(const ngtcp2_addr& local, const ngtcp2_addr& remote, std::span<const std::uint8_t> bytes,
                         std::uint8_t)
{
    if (closed_) return SendResult::failed;
    return sockets::send_from(sock_, local, remote, bytes);
}

void UdpPath::notify_writable(std::function<void()> fn)
{
    if (closed_) return;
    writable_.push_back(std::move(fn));
    // Only one write wait is pending at a time; callbacks added in the meantime join its batch.
    if (write_wait_) return;
    write_wait_ = true;
    sock_.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
        // The flag is cleared before the callbacks run, so a callback that calls notify_writable
        // again starts a new wait.
        self->write_wait_ = false;
        if (ec || self->closed_) return;
        // The list is moved out before running, so re-registrations land in a fresh list rather
        // than the one being iterated. The clear() makes the moved-from vector empty.
        auto fns = std::move(self->writable_);
        self->writable_.clear();
        for (auto& f : fns) f();
    });
}

Result<udp::endpoint> UdpPath::local_for(const udp::endpoint& remote) const
{
    // A socket bound to a specific address always sends from it.
    if (!local_.address().is_unspecified()) return local_;
    // A connected datagram socket shows which source address the routing table picks.
    udp::socket probe(strand_);
    boost::system::error_code ec;
    probe.open(remote.protocol(), ec);
    if (!ec) probe.connect(remote, ec);
    if (ec) return Error::from_code(ec).context("no route to " + remote.address().to_string());
    auto ep = probe.local_endpoint(ec);
    if (ec) return Error::from_code(ec).context("no route to " + remote.address().to_string());
    // The probe's own ephemeral port is replaced by this socket's port.
    return udp::endpoint(ep.address(), local_.port());
}

void UdpPath::close()
{
    // A second call does nothing. Queued writable callbacks are dropped and never run.
    if (closed_) return;
    closed_ = true;
    writable_.clear();
    boost::system::error_code ec;
    sock_.close(ec);
}

}  // namespace karvo::mesh::endpoint
