/*
 * Handles the non-QUIC traffic of a mesh socket. It gives each peer key a fixed synthetic IPv6
 * endpoint in 100::/64 for relayed traffic, sorts incoming datagrams into QUIC, relay, punch or
 * other, and encodes and parses punch packets and candidate address lists. A punch packet is
 * `punch_magic`, one kind byte and the token. A candidates message is a kind byte, the token (the
 * count is read at byte 17), a count byte, and per address a family byte (4 or 6), the address
 * bytes and a big-endian port. `usable_candidates` filters addresses down to ones worth
 * exchanging.
 */
#include "mesh/endpoint/traversal.hpp"

#include "relay/proto.hpp"

#include <sodium.h>

#include <algorithm>

namespace karvo::mesh::endpoint {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {
// The byte that follows the magic in a punch packet.
constexpr std::uint8_t ping_kind = 1, pong_kind = 2;

// 100::/64, the discard-only block: the high 64 bits of every synthetic address.
constexpr std::array<std::uint8_t, 8> relayed_prefix = {0x01, 0x00, 0, 0, 0, 0, 0, 0};
constexpr std::string_view address_context = "karvo relayed address v1";

// BLAKE2b of the public key keyed with the context string, so this hash differs from other hashes
// of the same key; 8 of its bytes become the host half.
std::array<std::uint8_t, 8> host_of(const PublicKey& key)
{
    std::array<std::uint8_t, crypto_generichash_BYTES_MIN> h;
    crypto_generichash(h.data(), h.size(), key.bytes.data(), key.bytes.size(),
                       reinterpret_cast<const unsigned char*>(address_context.data()), address_context.size());
    std::array<std::uint8_t, 8> out;
    std::copy_n(h.begin(), out.size(), out.begin());
    return out;
}

}  // namespace

// The same key always yields the same address, always with `relayed_port`.
udp::endpoint relayed_address(const PublicKey& key)
{
    asio::ip::address_v6::bytes_type b{};
    std::copy(relayed_prefix.begin(), relayed_prefix.end(), b.begin());
    auto host = host_of(key);
    std::copy(host.begin(), host.end(), b.begin() + 8);
    return {asio::ip::address_v6(b), relayed_port};
}

bool is_relayed_address(const udp::endpoint& ep)
{
    // Only the 8-byte prefix is compared; any host bytes or port match.
    if (!ep.address().is_v6()) return false;
    auto b = ep.address().to_v6().to_bytes();
    return std::equal(relayed_prefix.begin(), relayed_prefix.end(), b.begin());
}


// Most traffic is QUIC, which is settled by this single 5-byte compare before any relay or punch
// test.
SocketPacket classify(std::span<const std::uint8_t> d)
{
    // The first five bytes of every non-QUIC packet are the same in all our formats.
    if (d.size() < 5 || !std::equal(punch_magic.begin(), punch_magic.begin() + 5, d.begin())) return SocketPacket::quic;
    if (relay::is_relay_datagram(d)) return SocketPacket::relay;
    // Only the full magic makes a punch packet; a 5-byte match that is neither relay nor punch is
    // `other`.
    if (d.size() >= punch_magic.size() && std::equal(punch_magic.begin(), punch_magic.end(), d.begin()))
        return SocketPacket::punch;
    return SocketPacket::other;
}

std::vector<std::uint8_t> encode_punch(const Punch& p)
{
    std::vector<std::uint8_t> out(punch_magic.begin(), punch_magic.end());
    out.push_back(p.pong ? pong_kind : ping_kind);
    out.insert(out.end(), p.token.begin(), p.token.end());
    return out;
}

std::optional<Punch> parse_punch(std::span<const std::uint8_t> d)
{
    // Exact length: a packet with trailing bytes is not a punch.
    if (d.size() != punch_size || !std::equal(punch_magic.begin(), punch_magic.end(), d.begin())) return std::nullopt;
    auto kind = d[punch_magic.size()];
    if (kind != ping_kind && kind != pong_kind) return std::nullopt;
    Punch p;
    p.pong = kind == pong_kind;
    // The token starts right after the magic and the kind byte.
    std::copy_n(d.begin() + punch_magic.size() + 1, p.token.size(), p.token.begin());
    return p;
}

std::vector<std::uint8_t> encode_candidates(const Candidates& c)
{
    std::vector<std::uint8_t> out;
    out.push_back(candidates_kind);
    out.insert(out.end(), c.token.begin(), c.token.end());
    // Addresses past `max_candidates_sent` are dropped, and the count byte says how many really
    // follow.
    auto n = std::min(c.addresses.size(), max_candidates_sent);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        auto& a = c.addresses[i];
        if (a.address().is_v4()) {
            out.push_back(4);
            auto b = a.address().to_v4().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        } else {
            out.push_back(6);
            auto b = a.address().to_v6().to_bytes();
            out.insert(out.end(), b.begin(), b.end());
        }
        out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
        out.push_back(static_cast<std::uint8_t>(a.port() & 0xFF));
    }
    return out;
}

std::optional<Candidates> parse_candidates(std::span<const std::uint8_t> m)
{
    Candidates c;
    // 18 bytes are the least a message can have: the kind byte, token bytes 1 to 16 and the count
    // byte, with zero addresses.
    if (m.size() < 18 || m[0] != candidates_kind) return std::nullopt;
    std::copy_n(m.begin() + 1, c.token.size(), c.token.begin());
    std::size_t count = m[17];
    if (count > max_candidates_sent) return std::nullopt;
    std::size_t at = 18;
    for (std::size_t i = 0; i < count; ++i) {
        // Announced count larger than what the message holds.
        if (at >= m.size()) return std::nullopt;
        auto family = m[at++];
        std::size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
        // `at` is below `m.size()` here, so the subtraction cannot wrap; an unknown family or a
        // short tail rejects the whole message.
        if (len == 0 || m.size() - at < len + 2) return std::nullopt;
        asio::ip::address addr;
        if (len == 4) {
            asio::ip::address_v4::bytes_type b;
            std::copy_n(m.begin() + at, 4, b.begin());
            addr = asio::ip::address_v4(b);
        } else {
            asio::ip::address_v6::bytes_type b;
            std::copy_n(m.begin() + at, 16, b.begin());
            addr = asio::ip::address_v6(b);
        }
        at += len;
        std::uint16_t port = static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
        at += 2;
        c.addresses.emplace_back(addr, port);
    }
    // Trailing bytes after the last address reject the message too.
    if (at != m.size()) return std::nullopt;
    return c;
}

std::vector<udp::endpoint> usable_candidates(std::vector<udp::endpoint> in, std::size_t limit)
{
    std::vector<udp::endpoint> out;
    for (auto a : in) {
        if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
            a = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()), a.port());
        auto ip = a.address();
        if (a.port() == 0 || ip.is_unspecified() || ip.is_loopback() || ip.is_multicast() || is_relayed_address(a))
            continue;
        if (ip.is_v4() && (ip.to_v4().to_bytes()[0] == 169 && ip.to_v4().to_bytes()[1] == 254)) continue;
        if (ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast()) continue;
        if (ip.is_v6() && ip.to_v6().is_link_local()) continue;
        // Duplicates are dropped, keeping the first occurrence's place.
        if (std::find(out.begin(), out.end(), a) != out.end()) continue;
        out.push_back(a);
        // The check follows the push, so a limit of 0 still lets one address through.
        if (out.size() >= limit) break;
    }
    return out;
}

}  // namespace karvo::mesh::endpoint
