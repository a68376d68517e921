// Packet paths: where QUIC datagrams enter and leave the endpoint.
//
// The transport never talks to a socket directly. Every ngtcp2 path carries the PacketPath that
// delivered it in `ngtcp2_path::user_data`, and outgoing packets go back through that path. The UDP
// sockets are one kind of path; a relay that forwards packets by key would be another, using
// addresses of its own making (the transport only compares and copies them).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace karvo::mesh::endpoint {

class PacketPath;

// One received datagram as the endpoint sees it. Pointers are valid during the call only.
struct Datagram {
    PacketPath* path = nullptr;
    const ngtcp2_addr* local = nullptr;
    const ngtcp2_addr* remote = nullptr;
    std::span<const std::uint8_t> bytes;
    std::uint8_t ecn = 0;
};

// Receives datagrams from paths; everything is called on the endpoint's strand.
class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual void on_datagram(const Datagram& d) = 0;
    // The path has delivered everything it had for now: a good moment to write replies.
    virtual void on_batch_end() = 0;
    // The path learned that nothing at `remote` takes packets right now (the relay has no link for
    // that peer). A hint only: nothing proves it.
    virtual void on_unreachable(PacketPath* path, const ngtcp2_addr& remote) = 0;
};

enum class SendResult { sent, would_block, failed };

class PacketPath {
public:
    virtual ~PacketPath() = default;

    // Sends one datagram from `local` to `remote`. `would_block`: try again after notify_writable.
    virtual SendResult send(const ngtcp2_addr& local, const ngtcp2_addr& remote, std::span<const std::uint8_t> bytes,
                            std::uint8_t ecn) = 0;

    // Calls `fn` once (on the strand) when the path can take packets again.
    virtual void notify_writable(std::function<void()> fn) = 0;

    // The largest datagram this path carries.
    virtual std::size_t max_datagram() const = 0;

    // Stops delivering and sending; pending callbacks are dropped.
    virtual void close() = 0;
};

}  // namespace karvo::mesh::endpoint
