// Receiving on Windows: one datagram per WSARecvMsg call (Winsock has no batch receive).
#include "mesh/endpoint/udp_path.hpp"

#include "mesh/endpoint/socket_calls.hpp"

#include <array>

namespace karvo::mesh::endpoint {

namespace {

constexpr std::size_t per_wakeup = 256;  // datagrams read before other work gets a turn
constexpr std::size_t slot_size = 2048;  // larger datagrams are not QUIC we speak; dropped

}  // namespace

struct UdpPath::Buffers {
    std::array<std::uint8_t, slot_size> data;
};

UdpPath::UdpPath(asio::strand<asio::any_io_executor> strand, udp::socket sock, udp::endpoint local)
    : strand_(std::move(strand)), sock_(std::move(sock)), local_(std::move(local)), bufs_(std::make_unique<Buffers>())
{
}

UdpPath::~UdpPath() = default;

void UdpPath::drain()
{
    auto sink = sink_.lock();
    if (!sink) return;
    for (std::size_t i = 0; i < per_wakeup && !closed_; ++i) {
        sockets::Received got;
        auto r = sockets::receive(sock_, bufs_->data, got);
        if (r == sockets::Receive::none) break;
        if (r == sockets::Receive::cut) continue;
        // The destination address the datagram was sent to is our local address on this path.
        udp::endpoint to = got.to ? udp::endpoint(*got.to, local_.port()) : local_;
        ngtcp2_addr local = to_addr(to), remote = to_addr(got.from);
        Datagram d{this, &local, &remote, {bufs_->data.data(), got.size}, 0};
        sink->on_datagram(d);
    }
    if (!closed_) sink->on_batch_end();
}

}  // namespace karvo::mesh::endpoint
