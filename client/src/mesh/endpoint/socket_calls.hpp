// The datagram-socket calls that differ between systems: packet information (the address and
// interface a datagram arrived on), sending from a chosen local address, port sharing and multicast
// membership. The UDP path and LAN discovery are written against these; everything else they do
// goes through Asio.
#pragma once

#include "base/error.hpp"
#include "mesh/endpoint/path.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace karvo::mesh::endpoint::sockets {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Asks the system for every datagram's destination address and arriving interface; on Windows
// also stops an ICMP port-unreachable from failing the socket's next receive.
Result<void> want_packet_info(udp::socket& s, bool v6);

// Lets other sockets bind the same port (multicast DNS shares 5353 with the system's responder).
void share_port(udp::socket& s, boost::system::error_code& ec);

struct Received {
    std::size_t size = 0;
    udp::endpoint from;
    std::optional<asio::ip::address> to;  // the address it was sent to, when the system said
    unsigned ifindex = 0;                 // the interface it arrived on; 0 when unknown
};

enum class Receive { got, cut, none };
// Takes one waiting datagram without blocking. `cut`: it did not fit `buf` (it is dropped);
// `none`: nothing is waiting, or the receive failed (logged).
Receive receive(udp::socket& s, std::span<std::uint8_t> buf, Received& out);

// Sends one datagram to `remote`, leaving from `local`'s address unless that is the wildcard (the
// socket may be bound to every interface and must answer from the address the peer used).
SendResult send_from(udp::socket& s, const ngtcp2_addr& local, const ngtcp2_addr& remote,
                     std::span<const std::uint8_t> bytes);

// Joins or leaves `group` on the interface `ifindex`.
void membership(udp::socket& s, const asio::ip::address& group, unsigned ifindex, bool join,
                boost::system::error_code& ec);
// The interface multicast datagrams leave by.
void multicast_interface(udp::socket& s, bool v6, unsigned ifindex, boost::system::error_code& ec);
// An error that only says the group was joined already.
bool already_member(const boost::system::error_code& ec);

}  // namespace karvo::mesh::endpoint::sockets
