// The UDP path: one socket per address family, with the local address of every datagram taken from
// IP_PKTINFO / IPV6_PKTINFO so replies leave from the address the peer used.
#pragma once

#include "base/error.hpp"
#include "mesh/endpoint/path.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace karvo::mesh::endpoint {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class UdpPath : public PacketPath, public std::enable_shared_from_this<UdpPath> {
public:
    // Binds to `bind` (port 0: ephemeral) with receive and send buffers enlarged.
    static Result<std::shared_ptr<UdpPath>> open(asio::strand<asio::any_io_executor> strand, udp::endpoint bind);

    // Starts the receive loop; datagrams go to `sink` until close().
    void start(std::weak_ptr<PacketSink> sink);

    udp::endpoint local_endpoint() const { return local_; }

    // The source address the system would pick to reach `remote`, with this socket's port.
    Result<udp::endpoint> local_for(const udp::endpoint& remote) const;

    SendResult send(const ngtcp2_addr& local, const ngtcp2_addr& remote, std::span<const std::uint8_t> bytes,
                    std::uint8_t ecn) override;
    void notify_writable(std::function<void()> fn) override;
    std::size_t max_datagram() const override { return 1452; }
    void close() override;

private:
    UdpPath(asio::strand<asio::any_io_executor> strand, udp::socket sock, udp::endpoint local);
    void wait_readable();
    void drain();

    asio::strand<asio::any_io_executor> strand_;
    udp::socket sock_;
    udp::endpoint local_;
    std::weak_ptr<PacketSink> sink_;
    bool closed_ = false;
    bool write_wait_ = false;
    std::vector<std::function<void()>> writable_;
    struct Buffers;
    std::unique_ptr<Buffers> bufs_;
};

// Conversions between Asio endpoints and socket addresses.
udp::endpoint to_endpoint(const ngtcp2_addr& a);

}  // namespace karvo::mesh::endpoint
