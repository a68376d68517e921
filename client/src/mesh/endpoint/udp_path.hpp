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
    static Result<std::shared_ptr<UdpPath>> open(asio::strand<asio::any_io_executor> strand, const udp::endpoint& bind);
    ~UdpPath() override;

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
    void drain();  // everything waiting, in batches where the system has them (the platform file)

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
// A view of `e` for ngtcp2, valid while `e` lives (ngtcp2 only reads and copies it).
inline ngtcp2_addr to_addr(const udp::endpoint& e)
{
    return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(e.data())),
            static_cast<ngtcp2_socklen>(e.size())};
}
// An ngtcp2 path from `local` to `remote` over `p`, with copies of both addresses.
inline ngtcp2_path_storage path_storage(const udp::endpoint& local, const udp::endpoint& remote, PacketPath* p)
{
    ngtcp2_path_storage ps;
    auto l = to_addr(local), r = to_addr(remote);
    ngtcp2_path_storage_init(&ps, l.addr, l.addrlen, r.addr, r.addrlen, p);
    return ps;
}

}  // namespace karvo::mesh::endpoint
