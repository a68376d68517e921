/*
 * Tests the LAN discovery wire format: Record signing and verification, encoding of responses and
 * queries, key labels, and how parse_packet treats truncated, altered and hand-built packets.
 * Crafted writes uncompressed DNS messages field by field, so each case can break exactly one
 * thing, starting from valid_crafted, which parses and verifies.
 */
#include "mesh/endpoint/discovery_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace karvo;
using namespace karvo::mesh::endpoint::lan;

namespace {

// A repeated seed byte gives the same key on every run, so key_from(1) and key_from(2) are stable
// and distinct.
SecretKey key_from(std::uint8_t seed)
{
    std::array<std::uint8_t, 32> s{};
    s.fill(seed);
    return SecretKey::from_seed(s);
}

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    std::array<std::uint8_t, 4> x{a, b, c, d};
    return IpAddress::v4_from(x);
}

IpAddress v6_link_local(std::uint8_t last)
{
    std::array<std::uint8_t, 16> x{0xfe, 0x80};
    x[15] = last;
    return IpAddress::v6_from(x);
}

Record signed_record(const SecretKey& k)
{
    Record r;
    r.timestamp_ms = 1'765'000'000'000;
    r.port_v4 = 4433;
    r.port_v6 = 4434;
    r.addresses = {v6_link_local(7), v4(192, 0, 2, 10), v4(192, 0, 2, 10), v4(10, 1, 2, 3)};
    r.sign(k);
    return r;
}

// A response built by hand (no compression), to say things our encoder never would.
struct Crafted {
    std::uint16_t flags = 0x8400;
    std::string label;  // base32 key label
    std::vector<std::string> txt;
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> host_records;  // type, data
    // How many copies of the TXT record are written; setting it to two builds the
    // two-records-for-one-key case.
    int txt_records = 1;
    std::uint16_t txt_class = 1;

    // The header is id 0, the flags, no questions, one answer per TXT and host record, and no
    // authority or additional records. Every name is written as plain length-prefixed labels
    // ending in a zero byte.
    std::vector<std::uint8_t> bytes() const
    {
        std::vector<std::uint8_t> out;
        auto u16 = [&](unsigned v) {
            out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v));
        };
        auto name = [&](std::vector<std::string> labels) {
            for (auto& l : labels) {
                out.push_back(static_cast<std::uint8_t>(l.size()));
                out.insert(out.end(), l.begin(), l.end());
            }
            out.push_back(0);
        };
        u16(0);
        u16(flags);
        u16(0);
        u16(static_cast<unsigned>(txt_records + host_records.size()));
        u16(0);
        u16(0);
        for (int i = 0; i < txt_records; ++i) {
            name({label, "_karvo", "_udp", "local"});
            u16(16);
            u16(txt_class);
            // The TTL is written as two 16-bit halves, 0 then 120, which gives 120 seconds.
            u16(0);
            u16(120);
            std::vector<std::uint8_t> data;
            for (auto& s : txt) {
                data.push_back(static_cast<std::uint8_t>(s.size()));
                data.insert(data.end(), s.begin(), s.end());
            }
            u16(static_cast<unsigned>(data.size()));
            out.insert(out.end(), data.begin(), data.end());
        }
        // Host records sit under <label>.local, while the TXT record sits under
        // <label>._karvo._udp.local.
        for (auto& [type, data] : host_records) {
            name({label, "local"});
            u16(type);
            u16(0x8001);
            u16(0);
            u16(120);
            u16(static_cast<unsigned>(data.size()));
            out.insert(out.end(), data.begin(), data.end());
        }
        return out;
    }
};

// A crafted packet that parses and verifies; the cases below each break one thing about it.
Crafted valid_crafted(const SecretKey& k)
{
    Record r;
    r.timestamp_ms = 1234;
    r.port_v4 = 9;
    r.addresses = {v4(192, 0, 2, 1)};
    r.sign(k);
    Crafted c;
    c.label = key_label(k.public_key());
    // The same fields as r, written as text. The signature is appended as lowercase hex, two
    // digits per byte, high nibble first, so a byte 0x4f becomes "4f".
    c.txt = {"v=1", "t=1234", "p4=9", "p6=0", "sig=" + std::string()};
    static const char* digits = "0123456789abcdef";
    for (auto b : r.signature) {
        c.txt.back().push_back(digits[b >> 4]);
        c.txt.back().push_back(digits[b & 15]);
    }
    c.host_records = {{1, {192, 0, 2, 1}}};
    return c;
}

}  // namespace

TEST(DiscoveryRecord, ResponseRoundTripsAndVerifies)
{
    auto k = key_from(1);
    auto r = signed_record(k);
    ASSERT_EQ(r.addresses.size(), 3u);  // sorted, the duplicate gone
    EXPECT_TRUE(std::is_sorted(r.addresses.begin(), r.addresses.end()));

    auto bytes = encode_response(r);
    // The encoded response has to stay below max_packet bytes.
    EXPECT_LT(bytes.size(), max_packet);
    auto pkt = parse_packet(bytes);
    ASSERT_TRUE(pkt);
    EXPECT_TRUE(pkt->response);
    ASSERT_EQ(pkt->records.size(), 1u);
    const auto& got = pkt->records[0];
    EXPECT_EQ(got.key, k.public_key());
    EXPECT_EQ(got.timestamp_ms, r.timestamp_ms);
    EXPECT_EQ(got.port_v4, 4433);
    EXPECT_EQ(got.port_v6, 4434);
    EXPECT_EQ(got.addresses, r.addresses);
    EXPECT_EQ(got.ttl_s, 120u);
    EXPECT_TRUE(got.verify());

    // A goodbye (no addresses, no ports) parses and verifies too.
    Record bye;
    bye.timestamp_ms = 5;
    bye.sign(k);
    auto parsed = parse_packet(encode_response(bye));
    ASSERT_TRUE(parsed && parsed->records.size() == 1);
    EXPECT_TRUE(parsed->records[0].addresses.empty());
    EXPECT_TRUE(parsed->records[0].verify());
}

TEST(DiscoveryRecord, QueriesNameTheKeysAskedFor)
{
    // Two keys asked for in one query come back in the same order, with no browse flag and no
    // records.
    std::vector<PublicKey> keys{key_from(1).public_key(), key_from(2).public_key()};
    auto pkt = parse_packet(encode_query(keys));
    ASSERT_TRUE(pkt);
    EXPECT_FALSE(pkt->response);
    EXPECT_FALSE(pkt->browse);
    EXPECT_EQ(pkt->queried, keys);
    EXPECT_TRUE(pkt->records.empty());
}

TEST(DiscoveryRecord, KeyLabels)
{
    auto key = key_from(3).public_key();
    auto label = key_label(key);
    // 32 key bytes are 256 bits; at five bits per character they need 52 characters, leaving 260 −
    // 256 = 4 bits over, which must be zero.
    EXPECT_EQ(label.size(), 52u);
    EXPECT_EQ(key_from_label(label), key);
    std::string upper = label;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(key_from_label(upper), key);  // DNS names are case-insensitive

    PublicKey zero;
    EXPECT_EQ(key_label(zero), std::string(52, 'a'));
    // Rejected: one character short, one character too many, pad bits set in the last character,
    // the characters '1' and '8', and the empty label.
    for (std::string bad : {label.substr(1), label + "a", std::string(51, 'a') + "b" /* pad bits set */,
                            std::string(51, 'a') + "1", std::string(52, '8'), std::string()})
        EXPECT_FALSE(key_from_label(bad)) << bad;
}

TEST(DiscoveryRecord, AnyChangeBreaksTheSignature)
{
    auto k = key_from(1);
    auto other = key_from(2);
    auto base = signed_record(k);
    ASSERT_TRUE(base.verify());

    // Each change touches one signed field or the signature. Swapping the first two addresses
    // fails too, so verify checks the order as signed rather than re-sorting.
    std::vector<std::pair<const char*, std::function<void(Record&)>>> cases{
        {"timestamp", [](Record& r) { r.timestamp_ms += 1; }},
        {"port v4", [](Record& r) { r.port_v4 += 1; }},
        {"port v6", [](Record& r) { r.port_v6 = 0; }},
        {"address added", [](Record& r) { r.addresses.push_back(v4(203, 0, 113, 5)); }},
        {"address dropped", [](Record& r) { r.addresses.pop_back(); }},
        {"address changed", [](Record& r) { r.addresses[0].bytes[3] ^= 1; }},
        {"signature", [](Record& r) { r.signature[10] ^= 0x40; }},
        {"named by another key", [&](Record& r) { r.key = other.public_key(); }},
        {"unsorted addresses", [](Record& r) { std::swap(r.addresses[0], r.addresses[1]); }},
    };
    for (auto& [what, change] : cases) {
        // A fresh copy for each case, so changes never pile up.
        auto r = base;
        change(r);
        EXPECT_FALSE(r.verify()) << what;
    }

    // Signed by one key but published under another: it parses, and fails verification.
    Record forged = base;
    forged.key = other.public_key();
    // The forged key survives encoding and parsing, so only verify catches the mismatch.
    auto pkt = parse_packet(encode_response(forged));
    ASSERT_TRUE(pkt && pkt->records.size() == 1);
    EXPECT_EQ(pkt->records[0].key, other.public_key());
    EXPECT_FALSE(pkt->records[0].verify());
}

TEST(DiscoveryRecord, EveryTruncationAndTrailingByteIsRejected)
{
    auto bytes = encode_response(signed_record(key_from(1)));
    // Every prefix, from 0 bytes up to one byte short, is rejected, and so is one extra byte: the
    // parser accepts only the exact length.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(parse_packet(std::span(bytes.data(), n))) << "prefix of " << n << " bytes";
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(parse_packet(longer));

    // Flipping any single byte never crashes, and never yields a record that still verifies with
    // different content.
    auto original = parse_packet(bytes)->records.at(0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto copy = bytes;
        // Each copy flips only the lowest bit of one byte. Packets that still parse may carry
        // records that fail verification, but any record that verifies must match the original.
        copy[i] ^= 0x01;
        auto pkt = parse_packet(copy);
        if (!pkt) continue;
        for (const auto& r : pkt->records) {
            if (!r.verify()) continue;
            EXPECT_EQ(r.key, original.key) << "byte " << i;
            EXPECT_EQ(r.addresses, original.addresses) << "byte " << i;
            EXPECT_EQ(r.timestamp_ms, original.timestamp_ms) << "byte " << i;
        }
    }
}

TEST(DiscoveryRecord, MalformedPacketsAreRejected)
{
    auto k = key_from(4);
    {
        // If this unmodified packet failed, every rejection below would pass for the wrong reason.
        auto ok = valid_crafted(k).bytes();
        auto pkt = parse_packet(ok);
        ASSERT_TRUE(pkt && pkt->records.size() == 1) << "the baseline must be valid";
        ASSERT_TRUE(pkt->records[0].verify());
    }
    // Each case changes one thing in a fresh valid_crafted: the header flags, the TXT strings and
    // their number format, the address records, the record count or the class. Numbers must be
    // written one way only: no leading zero, no empty value, and nothing past the type's range
    // (2^64 for t, 65536 for ports).
    std::vector<std::pair<const char*, std::function<void(Crafted&)>>> cases{
        {"opcode set", [](Crafted& c) { c.flags |= 0x2000; }},
        {"response code set", [](Crafted& c) { c.flags |= 0x0003; }},
        {"no signature", [](Crafted& c) { c.txt.pop_back(); }},
        {"short signature", [](Crafted& c) { c.txt.back().pop_back(); }},
        {"signature not hex", [](Crafted& c) { c.txt.back().back() = 'x'; }},
        {"version 2", [](Crafted& c) { c.txt[0] = "v=2"; }},
        {"time twice", [](Crafted& c) { c.txt.push_back("t=1235"); }},
        {"time with a leading zero", [](Crafted& c) { c.txt[1] = "t=01234"; }},
        {"time past 64 bits", [](Crafted& c) { c.txt[1] = "t=18446744073709551616"; }},
        {"time not a number", [](Crafted& c) { c.txt[1] = "t=12a4"; }},
        {"empty time", [](Crafted& c) { c.txt[1] = "t="; }},
        {"port past 65535", [](Crafted& c) { c.txt[2] = "p4=65536"; }},
        {"negative port", [](Crafted& c) { c.txt[3] = "p6=-1"; }},
        {"string without =", [](Crafted& c) { c.txt.push_back("junk"); }},
        {"empty TXT", [](Crafted& c) { c.txt.clear(); }},
        {"A record of 5 bytes", [](Crafted& c) { c.host_records[0].second.push_back(0); }},
        {"AAAA record of 4 bytes", [](Crafted& c) { c.host_records.push_back({28, {1, 2, 3, 4}}); }},
        {"one address twice", [](Crafted& c) { c.host_records.push_back(c.host_records[0]); }},
        {"IPv6 address without a port", [](Crafted& c) { c.host_records.push_back({28, std::vector<std::uint8_t>(16, 0x20)}); }},
        {"two records for one key", [](Crafted& c) { c.txt_records = 2; }},
        {"class CH", [](Crafted& c) { c.txt_class = 3; }},
        {"17 addresses", [](Crafted& c) {
             // Sixteen more A records on top of the baseline's one make 17 addresses, which the
             // parser rejects.
             for (std::uint8_t i = 0; i < 16; ++i) c.host_records.push_back({1, {198, 51, 100, i}});
         }},
    };
    for (auto& [what, change] : cases) {
        auto c = valid_crafted(k);
        change(c);
        EXPECT_FALSE(parse_packet(c.bytes())) << what;
    }

    // Unknown TXT keys are for later versions: they parse but are not covered by the signature.
    auto extra = valid_crafted(k);
    extra.txt.push_back("x=whatever");
    auto pkt = parse_packet(extra.bytes());
    ASSERT_TRUE(pkt && pkt->records.size() == 1);
    EXPECT_TRUE(pkt->records[0].verify());
}

TEST(DiscoveryRecord, NamesAreReadStrictly)
{
    // Header (one question) followed by the given name bytes, then type TXT class IN.
    auto question = [](std::vector<std::uint8_t> name) {
        std::vector<std::uint8_t> b{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        for (auto x : name) b.push_back(x);
        for (std::uint8_t x : {0, 16, 0, 1}) b.push_back(x);
        return b;
    };
    EXPECT_TRUE(parse_packet(question({3, 'f', 'o', 'o', 0})));   // someone else's name: fine, ignored
    EXPECT_FALSE(parse_packet(question({0xC0, 12})));              // points at itself: a loop
    EXPECT_FALSE(parse_packet(question({0xC0, 40})));              // points forward
    EXPECT_FALSE(parse_packet(question({0x40, 'a', 0})));          // extended label type
    EXPECT_FALSE(parse_packet(question({5, 'a', 'b', 0})));        // label runs into the rest
    // Five labels of 63 bytes, each with its length byte, plus the final zero make 5 × 64 + 1 =
    // 321 bytes.
    std::vector<std::uint8_t> long_name;
    for (int i = 0; i < 5; ++i) {
        long_name.push_back(63);
        long_name.insert(long_name.end(), 63, 'a');
    }
    long_name.push_back(0);
    EXPECT_FALSE(parse_packet(question(long_name)));  // longer than 255 bytes

    // A browse for the service and a question for a host name are both understood.
    auto key = key_from(5).public_key();
    auto label = key_label(key);
    std::vector<std::uint8_t> host{static_cast<std::uint8_t>(label.size())};
    host.insert(host.end(), label.begin(), label.end());
    // Seven characters, so the zero that ends the literal is copied too: the label, then "local",
    // then the root.
    for (char x : std::string("\x05local", 7)) host.push_back(static_cast<std::uint8_t>(x));
    auto q = question(host);
    // The name is followed by type and class, two bytes each, so size − 3 is the type's low byte;
    // setting it to 1 asks for an A record.
    q[q.size() - 3] = 1;  // type A
    auto pkt = parse_packet(q);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(pkt->queried, std::vector<PublicKey>{key});
    // The service name _karvo._udp.local, written as length-prefixed labels.
    std::vector<std::uint8_t> service{6, '_', 'k', 'a', 'r', 'v', 'o', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0};
    auto browse = question(service);
    browse[browse.size() - 3] = 12;  // PTR
    pkt = parse_packet(browse);
    ASSERT_TRUE(pkt);
    EXPECT_TRUE(pkt->browse);
}
