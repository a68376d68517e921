// The relay's wire formats: the framed link over TCP+TLS, the device's sign-in to the relay, and the
// address-observation probe that travels on the device's QUIC socket. Pure functions of bytes,
// shared by the relay server and the device side; no I/O here.
#pragma once

#include "base/crypto.hpp"
#include "base/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::relay {

// ---- Frames -------------------------------------------------------------------------------------
//
// Every message on the link is one frame: a type byte, the payload length as a big-endian 16-bit
// number, then the payload. A receiver refuses a frame whose length is over its cap before reading
// the payload, and an unknown type ends the link.

enum class FrameType : std::uint8_t {
    challenge = 0x01,      // relay -> device: version byte, 32-byte nonce
    auth = 0x02,           // device -> relay: device key, timestamp, signature
    welcome = 0x03,        // relay -> device: probe secret, frame cap, idle timeout
    close = 0x04,          // either way: why the sender is ending the link (UTF-8 text); the link ends
    send = 0x10,           // device -> relay: destination key, then one opaque packet
    deliver = 0x11,        // relay -> device: source key, then the packet
    not_connected = 0x12,  // relay -> device: the destination key of a packet nobody could take
    ping = 0x20,           // either way: 8 bytes, echoed by a pong
    pong = 0x21,
};

inline constexpr std::uint8_t protocol_version = 1;
inline constexpr std::size_t frame_header_size = 3;
inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t nonce_size = 32;
inline constexpr std::size_t signature_size = 64;
inline constexpr std::size_t auth_payload_size = key_size + 8 + signature_size;
inline constexpr std::size_t probe_secret_size = 32;
inline constexpr std::size_t max_close_reason = 200;

// The largest frame a relay accepts by default: a QUIC datagram of the endpoint (at most 1452
// bytes) with its key fits with room to spare. Relays may set a smaller or larger cap (up to 65535).
inline constexpr std::size_t default_frame_cap = 2048;

bool is_known_frame_type(std::uint8_t t);
std::string_view frame_type_name(FrameType t);

struct Frame {
    FrameType type{};
    std::vector<std::uint8_t> payload;
};

// Appends the encoded frame to `out`. The payload must be at most 65535 bytes.
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> payload);
// The same for a frame whose payload is a key followed by bytes (send, deliver).
void append_keyed_frame(std::vector<std::uint8_t>& out, FrameType type, const PublicKey& key,
                        std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload);

// Splits a byte stream into frames. Feed it what arrives; take frames until it has no whole one.
class FrameReader {
public:
    explicit FrameReader(std::size_t cap) : cap_(cap) {}

    // Where the next bytes should be written (`room` bytes at least), then commit how many arrived.
    std::span<std::uint8_t> prepare(std::size_t room);
    void commit(std::size_t n);
    void feed(std::span<const std::uint8_t> bytes);  // prepare + copy + commit

    // The next whole frame; nullopt when more bytes are needed. An error when the stream is broken
    // (length over the cap, unknown type); the reader then stays failed.
    Result<std::optional<Frame>> next();

    std::size_t buffered() const { return end_ - start_; }

private:
    std::size_t cap_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0, end_ = 0;
    std::optional<Error> failed_;
};

// A keyed payload (send, deliver, not_connected): the key and what follows it.
struct Keyed {
    PublicKey key;
    std::span<const std::uint8_t> bytes;
};
std::optional<Keyed> split_keyed(std::span<const std::uint8_t> payload);

// ---- Device sign-in -----------------------------------------------------------------------------
//
// After the TLS handshake the relay sends a challenge with a fresh nonce. The device answers with
// its key, its clock and an Ed25519 signature over
//
//   "karvo relay auth v1" 0x00 | relay id (32) | TLS exporter (32) | nonce (32) | device key (32) | timestamp (8, ms, big-endian)
//
// The relay id is the SHA-256 of the relay's certificate, so the signature names this relay; the
// exporter value (RFC 5705/8446, label `exporter_label`) is unique to this TLS session, so a
// signature recorded on one link fails on every other one, even one with the same nonce; the nonce
// is fresh per link; the timestamp must be within the relay's window of its own clock.

inline constexpr std::string_view auth_context = std::string_view("karvo relay auth v1\0", 20);
inline constexpr std::string_view exporter_label = "EXPORTER-karvo-relay-auth";

using Digest = std::array<std::uint8_t, 32>;

struct AuthBinding {
    Digest relay_id{};   // SHA-256 of the relay's certificate (DER)
    Digest exporter{};   // TLS exporter value of this session
    std::array<std::uint8_t, nonce_size> nonce{};
};

std::vector<std::uint8_t> auth_message(const AuthBinding& b, const PublicKey& device, std::uint64_t timestamp_ms);

// The payload of a challenge frame, and back.
std::vector<std::uint8_t> encode_challenge(const std::array<std::uint8_t, nonce_size>& nonce);
Result<std::array<std::uint8_t, nonce_size>> parse_challenge(std::span<const std::uint8_t> payload);

// The auth frame's payload for this binding, signed with `key` at `timestamp_ms`.
std::vector<std::uint8_t> sign_auth(const AuthBinding& b, const SecretKey& key, std::uint64_t timestamp_ms);

// Checks an auth payload: the signature over this binding, and the timestamp within `window_ms` of
// `now_ms` either way. The device's key, or why it is refused.
Result<PublicKey> check_auth(const AuthBinding& b, std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                             std::uint64_t window_ms);

// What the relay tells an authenticated device.
struct Welcome {
    std::array<std::uint8_t, probe_secret_size> probe_secret{};
    std::uint16_t frame_cap = 0;
    std::uint16_t idle_timeout_s = 0;
};
std::vector<std::uint8_t> encode_welcome(const Welcome& w);
Result<Welcome> parse_welcome(std::span<const std::uint8_t> payload);

// ---- Address observation probe (UDP) ------------------------------------------------------------
//
// A device sends a probe from its QUIC socket to the relay's UDP port; the relay answers with the
// address and port it saw the probe come from. Both carry a 16-byte BLAKE2b MAC keyed with the probe
// secret the relay gave this device's link, so only a signed-in device gets answers, and a device
// accepts only answers from its relay to its own probe (the nonce is echoed). The answer is smaller
// than the probe, so the relay cannot be used to amplify traffic towards a forged source.
//
//   probe:  magic (8) | 0x01 | device key (32) | nonce (8) | mac (16)                     = 65 bytes
//   answer: magic (8) | 0x02 | nonce (8) | family (1: 4 or 6) | port (2) | address (16) | mac (16) = 52 bytes
//
// Telling these apart from QUIC on the same socket. QUIC peers may grease the fixed bit (0x40), so
// the first byte alone says little: a packet with 0x80 clear is a short header and may carry any
// other bits; a packet with 0x80 set is a long header whose next four bytes are the version (RFC 8999
// invariants; version 0 is Version Negotiation). The magic starts with 0xF3 (0x80 set, so never a
// short header) followed by the version field 0x4B525631 ("KRV1"). That value is neither QUIC v1
// (0x00000001) nor v2 (0x6B3343CF), not Version Negotiation (0), and not a reserved greasing version
// (0x?A?A?A?A), so no packet of a version our endpoint speaks, and no Version Negotiation, can start
// with these five bytes. Three more fixed bytes ("RLY") make an accidental match with a packet of some
// other version that much less likely; such a packet would not be ours to answer anyway.

inline constexpr std::array<std::uint8_t, 8> probe_magic = {0xF3, 'K', 'R', 'V', '1', 'R', 'L', 'Y'};
inline constexpr std::uint8_t probe_kind = 0x01;
inline constexpr std::uint8_t answer_kind = 0x02;
inline constexpr std::size_t probe_size = 65;
inline constexpr std::size_t answer_size = 52;
inline constexpr std::size_t mac_size = 16;

using ProbeSecret = std::array<std::uint8_t, probe_secret_size>;
using ProbeNonce = std::array<std::uint8_t, 8>;

// True when a datagram carries the relay magic: it is a probe or an answer, never QUIC.
bool is_relay_datagram(std::span<const std::uint8_t> datagram);

// An address as the relay saw it: IPv4 in the first four bytes of `addr`, or IPv6.
struct Observed {
    bool v6 = false;
    std::array<std::uint8_t, 16> addr{};
    std::uint16_t port = 0;
    friend bool operator==(const Observed&, const Observed&) = default;
};

std::vector<std::uint8_t> encode_probe(const PublicKey& device, const ProbeNonce& nonce, const ProbeSecret& secret);

// The parts of a well-formed probe; the MAC is checked with check_probe once the secret is known.
struct Probe {
    PublicKey device;
    ProbeNonce nonce{};
};
std::optional<Probe> parse_probe(std::span<const std::uint8_t> datagram);
bool check_probe(std::span<const std::uint8_t> datagram, const ProbeSecret& secret);

std::vector<std::uint8_t> encode_answer(const ProbeNonce& nonce, const Observed& seen, const ProbeSecret& secret);
// The observed address when `datagram` is an authentic answer to the probe with `nonce`.
std::optional<Observed> parse_answer(std::span<const std::uint8_t> datagram, const ProbeNonce& nonce,
                                     const ProbeSecret& secret);

// Big-endian helpers shared by the formats above.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v);
std::uint64_t get_u64(std::span<const std::uint8_t> in);

}  // namespace karvo::relay
