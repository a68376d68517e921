// Getting two devices behind NATs onto a direct path: the formats of what they tell each other.
//
// A connection that runs through the relay carries, in QUIC DATAGRAM frames (negotiated only
// between karvo endpoints, so nothing changes on the streams), each side's candidates: the public
// address the relay saw its QUIC socket come from, and its LAN addresses, with a punch token. These
// are as authentic as the connection itself.
//
// Both sides then send punch pings from their QUIC sockets to the other's candidates; each ping
// opens the sender's NAT towards that address, and a ping or pong that gets through shows a working
// address. The dialling side then moves the connection there with QUIC path validation, which is
// what proves the path; the punches only point at it. A punch carries a token that only the two
// ends of one connection know, so strangers cannot make us answer, and a pong is never larger than
// the ping it answers.
//
// Packets on the QUIC socket that are not QUIC (relay probes and answers, punches) all start with
// 0xF3 followed by the version field "KRV1", which no QUIC packet of a version we speak can carry
// (see relay/proto.hpp for the argument); the next three bytes say which kind it is.
#pragma once

#include "base/crypto.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace karvo::mesh::endpoint {

using PunchToken = std::array<std::uint8_t, 16>;

// ---- Relayed addresses ----------------------------------------------------------------------------
//
// Each peer key reached through the relay gets a stable synthetic address for ngtcp2's paths (see
// relay_path.hpp): in the discard-only block 100::/64, the low 64 bits a hash of the key, port 1.

inline constexpr std::uint16_t relayed_port = 1;

// The synthetic address that stands for `key` on relayed paths.
boost::asio::ip::udp::endpoint relayed_address(const PublicKey& key);
// True for addresses in the block synthetic addresses come from (never a real peer's).
bool is_relayed_address(const boost::asio::ip::udp::endpoint& ep);

// What arrived on the QUIC socket.
enum class SocketPacket { quic, relay, punch, other };
SocketPacket classify(std::span<const std::uint8_t> datagram);

// ---- Punches ----------------------------------------------------------------------------------
//
//   magic (8: F3 'KRV1' 'PCH') | kind (1: 1 ping, 2 pong) | token (16)  = 25 bytes

inline constexpr std::array<std::uint8_t, 8> punch_magic = {0xF3, 'K', 'R', 'V', '1', 'P', 'C', 'H'};
inline constexpr std::size_t punch_size = 25;

struct Punch {
    bool pong = false;
    PunchToken token{};
};
std::vector<std::uint8_t> encode_punch(const Punch& p);
std::optional<Punch> parse_punch(std::span<const std::uint8_t> datagram);

// ---- Candidates ---------------------------------------------------------------------------------
//
//   kind (1: 0x01) | token (16) | count (1) | count x (family (1: 4 or 6) | address (4 or 16) | port (2))
//
// Unknown kinds are ignored, so later versions can add messages.

inline constexpr std::uint8_t candidates_kind = 0x01;
inline constexpr std::size_t max_candidates_sent = 8;
inline constexpr std::size_t max_datagram_frame = 1200;

struct Candidates {
    PunchToken token{};
    std::vector<boost::asio::ip::udp::endpoint> addresses;
};
std::vector<std::uint8_t> encode_candidates(const Candidates& c);
// Nullopt for another kind of message or a malformed one.
std::optional<Candidates> parse_candidates(std::span<const std::uint8_t> message);

// Addresses worth telling a peer or trying: unicast, not loopback, not link-local, not relayed,
// port set; IPv4-mapped IPv6 becomes IPv4. Keeps the order, drops repeats, keeps at most `limit`.
std::vector<boost::asio::ip::udp::endpoint> usable_candidates(std::vector<boost::asio::ip::udp::endpoint> in,
                                                              std::size_t limit);

}  // namespace karvo::mesh::endpoint
