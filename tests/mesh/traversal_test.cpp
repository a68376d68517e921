// The formats devices use to get off the relay, and the socket's demultiplexer.
#include "mesh/endpoint/traversal.hpp"
#include "relay/proto.hpp"

#include <gtest/gtest.h>

namespace karvo {
namespace {

namespace ep = mesh::endpoint;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Builds a UDP endpoint from an IPv4 or IPv6 literal. make_address throws on anything else, so a
// mistyped case fails at once.
udp::endpoint at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(Traversal, TheSocketTellsQuicRelayAndPunchesApart)
{
    // The probe uses an empty nonce and secret, because classify is expected to label it relay
    // from its shape alone, without checking any MAC.
    auto probe = relay::encode_probe(SecretKey::generate().public_key(), {}, {});
    struct Case {
        const char* what;
        Bytes bytes;
        ep::SocketPacket kind;
    } cases[] = {
        {"short header", {0x40, 1, 2, 3, 4, 5, 6}, ep::SocketPacket::quic},
        {"short header with the fixed bit greased", {0x00, 'K', 'R', 'V', '1', 0}, ep::SocketPacket::quic},
        {"QUIC v1 Initial", {0xC3, 0, 0, 0, 1, 8}, ep::SocketPacket::quic},
        {"v1 long header, fixed bit greased", {0x83, 0, 0, 0, 1, 8}, ep::SocketPacket::quic},
        {"another version field", {0xF3, 'K', 'R', 'V', '2', 'P', 'C', 'H'}, ep::SocketPacket::quic},
        {"relay probe", probe, ep::SocketPacket::relay},
        {"punch", ep::encode_punch({false, {}}), ep::SocketPacket::punch},
        {"our prefix, unknown kind", {0xF3, 'K', 'R', 'V', '1', 'X', 'Y', 'Z', 0}, ep::SocketPacket::other},
        {"our prefix, cut short", {0xF3, 'K', 'R', 'V', '1', 'P'}, ep::SocketPacket::other},
        {"four bytes", {0xF3, 'K', 'R', 'V'}, ep::SocketPacket::quic},
    };
    // The label goes into the failure message so a mismatch names its case. Our prefix with an
    // unknown kind or a cut-short body gives other, but four bytes of that prefix still count as
    // QUIC.
    for (auto& c : cases) EXPECT_EQ(ep::classify(c.bytes), c.kind) << c.what;
}

TEST(Traversal, PunchesRoundTripAndOnlyExactOnesParse)
{
    ep::PunchToken t;
    // Byte i is i*7, so every byte differs and a shifted or swapped byte would show in the round
    // trip.
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 7);
    for (bool pong : {false, true}) {
        auto b = ep::encode_punch({pong, t});
        ASSERT_EQ(b.size(), ep::punch_size);
        auto p = ep::parse_punch(b);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->pong, pong);
        EXPECT_EQ(p->token, t);
    }
    auto good = ep::encode_punch({false, t});
    // Three spoiled copies of a good punch: one byte longer, one byte shorter, and byte 8 set to
    // 3. parse_punch must refuse all of them.
    auto longer = good, shorter = good, kind = good;
    longer.push_back(0);
    shorter.pop_back();
    kind[8] = 3;
    for (auto* bad : {&longer, &shorter, &kind}) EXPECT_FALSE(ep::parse_punch(*bad));
}

TEST(Traversal, CandidatesRoundTripAndBrokenOnesAreRefused)
{
    ep::Candidates c;
    c.token.fill(9);
    c.addresses = {at("198.51.100.11", 40000), at("2001:db8::1", 443)};
    auto b = ep::encode_candidates(c);
    auto back = ep::parse_candidates(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, c.token);
    EXPECT_EQ(back->addresses, c.addresses);

    // Each copy is spoiled one way: 9 written at offset 17, a zero appended, 5 at offset 18, the
    // last byte dropped, 2 at offset 0. Every one, and an empty buffer, must be refused.
    auto count_over = b, trailing = b, family = b, cut = b, kind = b;
    count_over[17] = 9;
    trailing.push_back(0);
    family[18] = 5;
    cut.resize(cut.size() - 1);
    kind[0] = 2;
    for (auto* bad : {&count_over, &trailing, &family, &cut, &kind}) EXPECT_FALSE(ep::parse_candidates(*bad));
    EXPECT_FALSE(ep::parse_candidates(Bytes{}));

    // More than a message carries are cut at the limit.
    c.addresses.assign(12, at("198.51.100.11", 1));
    // The result must equal max_candidates_sent, not merely stay below it, so that many still come
    // back when more are given.
    EXPECT_EQ(ep::parse_candidates(ep::encode_candidates(c))->addresses.size(), ep::max_candidates_sent);
}

TEST(Traversal, OnlyAddressesWorthTryingAreKept)
{
    auto relayed = ep::relayed_address(SecretKey::generate().public_key());
    std::vector<udp::endpoint> in = {
        at("127.0.0.1", 5),   at("::1", 5),          at("fe80::1", 5),        at("169.254.1.1", 5),
        at("224.0.0.251", 5), at("0.0.0.0", 5),      at("192.168.1.2", 0),    relayed,
        at("192.168.1.2", 7), at("::ffff:192.168.1.2", 7), at("2001:db8::2", 9), at("10.0.0.1", 1),
    };
    std::vector<udp::endpoint> want = {at("192.168.1.2", 7), at("2001:db8::2", 9), at("10.0.0.1", 1)};
    EXPECT_EQ(ep::usable_candidates(in, 8), want);
    // The second argument caps the result: with 8 all three survivors fit, with 2 only two remain.
    EXPECT_EQ(ep::usable_candidates(in, 2).size(), 2u);
}

}  // namespace
}  // namespace karvo
