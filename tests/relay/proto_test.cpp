// The relay's wire formats, without sockets.
#include "relay/address.hpp"
#include "relay/proto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace karvo::relay {
namespace {

// Copies the characters as bytes with no terminating zero, so sizes match the string's length.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RelayFrames, ReassemblesFramesFromAnySplitOfTheStream)
{
    // Three frames back to back: a plain one with a payload, a keyed one and one with an empty
    // payload.
    std::vector<std::uint8_t> stream;
    append_frame(stream, FrameType::ping, bytes_of("12345678"));
    PublicKey k;
    k.bytes.fill(7);
    append_keyed_frame(stream, FrameType::send, k, bytes_of("packet"));
    append_frame(stream, FrameType::close, {});

    // Chunks of 1, 2, 3 and 5 bytes split headers and payloads at varying offsets. 100 is larger
    // than the whole stream, so it arrives in one feed.
    for (std::size_t chunk : {1u, 2u, 3u, 5u, 100u}) {
        FrameReader r(default_frame_cap);
        std::vector<Frame> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // The final chunk may be shorter than the others; min keeps the span inside the
            // stream.
            auto n = std::min(chunk, stream.size() - at);
            r.feed({stream.data() + at, n});
            // One feed can complete several frames, so next() is drained after each feed until no
            // whole frame is buffered.
            for (;;) {
                auto f = r.next();
                ASSERT_TRUE(f) << f.error().to_string();
                // next() gives an error, an empty optional when more bytes are needed, or a frame;
                // only the empty case ends the loop.
                if (!*f) break;
                got.push_back(std::move(**f));
            }
        }
        ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(got[0].type, FrameType::ping);
        EXPECT_EQ(got[0].payload, bytes_of("12345678"));
        // The keyed frame's payload holds the key followed by the packet, and split_keyed
        // separates the two.
        auto keyed = split_keyed(got[1].payload);
        ASSERT_TRUE(keyed);
        EXPECT_EQ(keyed->key, k);
        EXPECT_EQ(std::vector<std::uint8_t>(keyed->bytes.begin(), keyed->bytes.end()), bytes_of("packet"));
        EXPECT_EQ(got[2].type, FrameType::close);
        EXPECT_TRUE(got[2].payload.empty());
        // No bytes may be left buffered after the last complete frame.
        EXPECT_EQ(r.buffered(), 0u);
    }
}

TEST(RelayFrames, RefusesOversizeAndUnknownFramesBeforeTheirPayload)
{
    struct Case {
        std::vector<std::uint8_t> header;
        std::string error;
    };
    // Each header is a type byte and then a length. 0x00 0x41 reads as 65, one over the cap, so
    // the length is big-endian; 0x7F and 0x00 are types the reader does not know.
    const Case cases[] = {
        {{0x10, 0x00, 0x41}, "frame of 65 bytes is over the cap of 64"},
        {{0x10, 0xFF, 0xFF}, "frame of 65535 bytes is over the cap of 64"},
        {{0x7F, 0x00, 0x01}, "unknown frame type 127"},
        {{0x00, 0x00, 0x00}, "unknown frame type 0"},
    };
    for (const auto& c : cases) {
        FrameReader r(64);
        r.feed(c.header);  // no payload yet: the verdict must not wait for it
        auto f = r.next();
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), c.error);
        // The reader stays failed even when more bytes arrive.
        r.feed(std::vector<std::uint8_t>(10, 0));
        EXPECT_FALSE(r.next());
    }
    // Exactly at the cap is fine.
    FrameReader r(64);
    // A payload of 64 bytes against a cap of 64 is accepted, so the cap is inclusive.
    r.feed(encode_frame(FrameType::send, std::vector<std::uint8_t>(64, 1)));
    auto f = r.next();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->payload.size(), 64u);
}

// Each field is filled with a different byte, so the relay id, exporter and nonce of a binding are
// distinct.
AuthBinding binding(std::uint8_t seed)
{
    AuthBinding b;
    b.relay_id.fill(seed);
    b.exporter.fill(static_cast<std::uint8_t>(seed + 1));
    b.nonce.fill(static_cast<std::uint8_t>(seed + 2));
    return b;
}

TEST(RelayAuth, AcceptsOnlyASignatureOverThisLinkWithinTheWindow)
{
    auto device = SecretKey::generate();
    // Times are in milliseconds: the window of 60'000 is the 60 s that the error messages name.
    const std::uint64_t now = 1'700'000'000'000;
    const std::uint64_t window = 60'000;
    auto good = binding(1);

    // Signed 59 s before now, one second inside the window.
    auto ok = check_auth(good, sign_auth(good, device, now - 59'000), now, window);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, device.public_key());

    // Each copy flips one bit in one part of the binding. A signature over any of them must fail
    // against the good binding.
    auto other_relay = good;
    other_relay.relay_id[0] ^= 1;
    auto other_session = good;
    other_session.exporter[31] ^= 1;
    auto other_nonce = good;
    other_nonce.nonce[5] ^= 1;
    auto forged = sign_auth(good, device, now);
    forged[40] ^= 1;  // first byte of the signature
    // claimed is signed by a fresh key, then gets the device's public key copied over its first
    // bytes. The key in the payload then no longer matches the signer.
    auto claimed = sign_auth(good, SecretKey::generate(), now);
    auto device_pub = device.public_key();
    std::copy(device_pub.bytes.begin(), device_pub.bytes.end(), claimed.begin());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::string error;
    };
    const Case cases[] = {
        {"signed for another relay", sign_auth(other_relay, device, now), "bad signature"},
        {"signed in another TLS session", sign_auth(other_session, device, now), "bad signature"},
        {"signed for another challenge", sign_auth(other_nonce, device, now), "bad signature"},
        {"signature altered", forged, "bad signature"},
        {"someone else's signature under this key", claimed, "bad signature"},
        {"stale", sign_auth(good, device, now - 61'000), "timestamp is 61 s away from the relay's clock (the window is 60 s)"},
        {"from the future", sign_auth(good, device, now + 120'000),
         "timestamp is 120 s away from the relay's clock (the window is 60 s)"},
        {"truncated", std::vector<std::uint8_t>(auth_payload_size - 1, 0), "malformed auth frame"},
    };
    // Every case must fail with its exact message. 61 s is one past the window, and a timestamp
    // 120 s ahead is refused the same way as a stale one.
    for (const auto& c : cases) {
        auto r = check_auth(good, c.payload, now, window);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

TEST(RelayAuth, ChallengeAndWelcomeRoundTripAndRejectOtherVersions)
{
    std::array<std::uint8_t, nonce_size> nonce{};
    // The nonce counts up from 3, so its bytes differ from one another.
    std::iota(nonce.begin(), nonce.end(), std::uint8_t{3});
    auto c = parse_challenge(encode_challenge(nonce));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, nonce);
    auto v2 = encode_challenge(nonce);
    // Byte 0 of a challenge is the protocol version. Writing 2 there makes parse_challenge name
    // both versions in its error.
    v2[0] = 2;
    EXPECT_EQ(parse_challenge(v2).error().message(), "the relay speaks protocol version 2, this device 1");

    Welcome w;
    w.probe_secret.fill(9);
    w.frame_cap = 2048;
    w.idle_timeout_s = 60;
    // The probe secret, frame cap and idle timeout must all survive encode and parse.
    auto back = parse_welcome(encode_welcome(w));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->probe_secret, w.probe_secret);
    EXPECT_EQ(back->frame_cap, 2048);
    EXPECT_EQ(back->idle_timeout_s, 60);
}

TEST(RelayProbe, AnswerCarriesTheObservedAddressOnlyForTheRightSecretAndNonce)
{
    auto device = SecretKey::generate().public_key();
    ProbeSecret secret{};
    secret.fill(0x42);
    ProbeNonce nonce{1, 2, 3, 4, 5, 6, 7, 8};

    // Built from the device key, nonce and secret, the probe has the fixed size probe_size and
    // must be recognized as a relay datagram.
    auto probe = encode_probe(device, nonce, secret);
    ASSERT_EQ(probe.size(), probe_size);
    EXPECT_TRUE(is_relay_datagram(probe));
    // parse_probe reads the device and nonce without the secret; only check_probe verifies the
    // MAC.
    auto p = parse_probe(probe);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->device, device);
    EXPECT_EQ(p->nonce, nonce);
    EXPECT_TRUE(check_probe(probe, secret));
    auto wrong_secret = secret;
    wrong_secret[0] ^= 1;
    EXPECT_FALSE(check_probe(probe, wrong_secret));
    auto altered = probe;
    altered[20] ^= 1;  // inside the key: the MAC no longer matches
    EXPECT_FALSE(check_probe(altered, secret));

    // An IPv4 and an IPv6 observed address, with ports 40000 and 1, and each must come back equal
    // from its answer.
    Observed v4;
    v4.addr = {203, 0, 113, 7};
    v4.port = 40000;
    Observed v6;
    v6.v6 = true;
    v6.addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v6.port = 1;
    for (const auto& seen : {v4, v6}) {
        auto a = encode_answer(nonce, seen, secret);
        ASSERT_EQ(a.size(), answer_size);
        EXPECT_LT(a.size(), probe.size()) << "an answer must never be larger than its probe";
        auto got = parse_answer(a, nonce, secret);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, seen);
        auto other_nonce = nonce;
        other_nonce[7] ^= 1;
        // An answer is accepted only with the nonce and secret it was made with; one flipped bit
        // in either gets it refused.
        EXPECT_FALSE(parse_answer(a, other_nonce, secret));
        EXPECT_FALSE(parse_answer(a, nonce, wrong_secret));
        EXPECT_FALSE(parse_answer(probe, nonce, secret));  // a probe is not an answer
    }
}

TEST(RelayProbe, NoQuicPacketLooksLikeAProbe)
{
    // Pads the given header to 1200 bytes of 0xAB, so each case is a full-sized datagram rather
    // than a header alone.
    auto with = [](std::initializer_list<std::uint8_t> head) {
        std::vector<std::uint8_t> d(head);
        d.resize(1200, 0xAB);
        return d;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
    };
    const Case quic[] = {
        {"v1 Initial", with({0xC3, 0x00, 0x00, 0x00, 0x01, 0x08})},
        {"v1 Initial, fixed bit greased", with({0x83, 0x00, 0x00, 0x00, 0x01, 0x08})},
        {"v1 Handshake with the probe's first byte", with({0xF3, 0x00, 0x00, 0x00, 0x01, 0x08})},
        {"v2 Initial", with({0xD3, 0x6B, 0x33, 0x43, 0xCF, 0x08})},
        {"Version Negotiation", with({0xF3, 0x00, 0x00, 0x00, 0x00, 0x08})},
        {"greasing version", with({0xF3, 0x4A, 0x5A, 0x6A, 0x7A, 0x08})},
        {"short header", with({0x43, 'K', 'R', 'V', '1', 'R', 'L', 'Y'})},
        {"short header, fixed bit greased", with({0x73, 'K', 'R', 'V', '1', 'R', 'L', 'Y'})},
        {"just the magic", {probe_magic.begin(), probe_magic.end()}},
        {"empty", {}},
    };
    // None may be taken for a relay datagram: long headers with assorted version fields, short
    // headers followed by text, the magic alone without the rest of a probe, and an empty buffer.
    for (const auto& c : quic) EXPECT_FALSE(is_relay_datagram(c.datagram)) << c.name;
}

TEST(RelayAddressText, ParsesPinnedAndTrustRootForms)
{
    // 62 'a's and "0F" make 64 hex digits with an uppercase letter; the canonical form writes them
    // in lowercase.
    const std::string key = std::string(62, 'a') + "0F";
    struct Good {
        std::string text;
        std::string host;
        std::uint16_t port;
        bool pinned;
        std::string canonical;
    };
    // Without a port the address gets 443. An IPv6 host is written in brackets and stored without
    // them.
    const Good good[] = {
        {"relay://relay.example.com:7000#" + key, "relay.example.com", 7000, true,
         "relay://relay.example.com:7000#" + std::string(62, 'a') + "0f"},
        {"relay://relay.example.com", "relay.example.com", 443, false, "relay://relay.example.com:443"},
        {"relay://203.0.113.9:1#" + key, "203.0.113.9", 1, true, ""},
        {"relay://[2001:db8::1]:65535", "2001:db8::1", 65535, false, "relay://[2001:db8::1]:65535"},
        {"relay://[::1]", "::1", 443, false, "relay://[::1]:443"},
    };
    for (const auto& g : good) {
        auto a = parse_address(g.text);
        ASSERT_TRUE(a) << g.text << ": " << a.error().to_string();
        EXPECT_EQ(a->host, g.host);
        EXPECT_EQ(a->port, g.port);
        EXPECT_EQ(a->pin.has_value(), g.pinned);
        // An empty canonical skips the text check for that case, but the round trip below still
        // runs.
        if (!g.canonical.empty()) {
            EXPECT_EQ(a->to_string(), g.canonical);
        }
        // Parsing the canonical text again must give an equal address, so to_string and
        // parse_address agree.
        auto again = parse_address(a->to_string());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *a);
    }

    const std::pair<std::string, std::string> bad[] = {
        {"https://relay.example.com", "it must start with relay://"},
        {"relay://", "missing or malformed host name"},
        {"relay://relay.example.com:0", "the port must be a number from 1 to 65535"},
        {"relay://relay.example.com:65536", "the port must be a number from 1 to 65535"},
        {"relay://relay.example.com:", "missing port after :"},
        {"relay://relay.example.com:80x", "the port must be a number from 1 to 65535"},
        {"relay://relay.example.com#abcd", "the key after # must be 64 hexadecimal digits"},
        {"relay://relay.example.com#" + std::string(63, 'a') + "g", "the key after # must be 64 hexadecimal digits"},
        {"relay://relay.example.com/path", "only a host and a port may follow relay://"},
        {"relay://user@relay.example.com", "only a host and a port may follow relay://"},
        {"relay://[::1", "missing ] after the IPv6 address"},
        {"relay://[::1]x", "unexpected text after the IPv6 address"},
        {"relay://rel ay", "missing or malformed host name"},
    };
    for (const auto& [text, why] : bad) {
        auto a = parse_address(text);
        ASSERT_FALSE(a) << text;
        // The last entry of the error chain is the specific reason, while message() is the outer
        // line quoting the whole text.
        EXPECT_EQ(a.error().chain().back(), why) << text;
        EXPECT_EQ(a.error().message(), "invalid relay address \"" + text + "\"");
    }
}

TEST(RelayAddressText, EnvironmentOverridesTheBuiltInRelay)
{
    const std::string built_in = "relay://built.example:1#" + std::string(64, '1');
    struct Case {
        std::optional<std::string_view> env;
        std::string_view built_in;
        std::optional<std::string> host;  // nullopt: no relay
    };
    const Case cases[] = {
        {std::nullopt, "", std::nullopt},               // the default build: LAN only
        {std::nullopt, built_in, "built.example"},
        {"relay://env.example:2", built_in, "env.example"},
        {"", built_in, std::nullopt},                   // set but empty: no relay
    };
    for (const auto& c : cases) {
        // choose_relay returns an expected holding an optional address: success with no value
        // means no relay is used.
        auto r = choose_relay(c.env, c.built_in);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->has_value(), c.host.has_value());
        if (c.host) {
            EXPECT_EQ((*r)->host, *c.host);
        }
    }
    auto bad = choose_relay(std::string_view("relay://"), "");
    ASSERT_FALSE(bad);
    // Malformed text in the environment is an error, not a quiet choice of no relay, and its
    // message names KARVO_RELAY.
    EXPECT_EQ(bad.error().message(), "reading KARVO_RELAY");
}

}  // namespace
}  // namespace karvo::relay
