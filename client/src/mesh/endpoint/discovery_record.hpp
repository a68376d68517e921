// Wire format of LAN discovery: signed address records carried in multicast DNS packets.
//
// A device announces itself as the DNS-SD instance `<key>._karvo._udp.local`, where <key> is its
// Ed25519 public key in lower-case base32 (52 characters: hex would not fit the 63-byte label limit).
// A response holds, for one key:
//
//   _karvo._udp.local          PTR   <key>._karvo._udp.local
//   <key>._karvo._udp.local    SRV   0 0 <port> <key>.local
//   <key>._karvo._udp.local    TXT   "v=1" "t=<ms since 1970>" "p4=<port>" "p6=<port>" "sig=<128 hex>"
//   <key>.local                A / AAAA  (one record per address)
//
// The signature is made with the key the instance is named by, over the key, the time stamp, both
// ports and the sorted set of A/AAAA addresses (see signing_bytes). The DNS TTL is not signed: it only
// bounds how long a receiver keeps the record. A query is a question for `<key>._karvo._udp.local`
// (any type), `<key>.local` (A, AAAA, ANY) or a browse for the service name (PTR, ANY).
//
// This header stays free of Boost so the parser can be built alone (fuzzing).
#pragma once

#include "base/crypto.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::mesh::endpoint::lan {

inline constexpr std::uint16_t mdns_port = 5353;
inline constexpr std::size_t max_addresses = 16;  // per record; more are not announced
inline constexpr std::size_t max_packet = 1400;   // what we send stays below a usual MTU

// An IPv4 address uses the first 4 bytes.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4_from(std::span<const std::uint8_t, 4> b);
    static IpAddress v6_from(std::span<const std::uint8_t, 16> b);
    std::span<const std::uint8_t> view() const { return {bytes.data(), v6 ? 16u : 4u}; }
    std::string to_string() const;
    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// "This key is reachable at these addresses": v4 addresses with port_v4, v6 ones with port_v6.
struct Record {
    PublicKey key;
    std::uint64_t timestamp_ms = 0;  // newer records win; the sender never repeats one
    std::uint16_t port_v4 = 0, port_v6 = 0;
    std::vector<IpAddress> addresses;  // sorted, without duplicates; empty: the device is leaving
    std::uint32_t ttl_s = 120;         // how long a receiver may keep it (not signed)
    std::array<std::uint8_t, 64> signature{};

    // Sorts and de-duplicates the addresses, drops any past max_addresses, and signs.
    void sign(const SecretKey& secret);
    bool verify() const;
};

// The bytes the signature covers.
std::vector<std::uint8_t> signing_bytes(const Record& r);

// RFC 4648 base32, lower case, no padding; decoding accepts either case and rejects non-zero pad bits.
std::string key_label(const PublicKey& key);
std::optional<PublicKey> key_from_label(std::string_view label);

// A multicast DNS response announcing a signed record.
std::vector<std::uint8_t> encode_response(const Record& r);

// A multicast DNS query for each key.
std::vector<std::uint8_t> encode_query(std::span<const PublicKey> keys);

// What a packet says about our service. Records are parsed but not yet verified: the caller
// decides which ones are worth a signature check.
struct Packet {
    bool response = false;
    std::vector<PublicKey> queried;  // keys asked for by instance or host name
    bool browse = false;             // asked for every instance of the service
    std::vector<Record> records;
};

// nullopt for anything malformed: a bad header, a name or record running past the end, a
// compression loop, trailing bytes, or a record of our service that does not parse strictly.
std::optional<Packet> parse_packet(std::span<const std::uint8_t> bytes);

}  // namespace karvo::mesh::endpoint::lan
