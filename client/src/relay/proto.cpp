/*
 * Encodes and decodes the relay's byte formats, with no I/O: length-prefixed frames, the sign-in
 * payloads, and the UDP probe and answer. FrameReader buffers a stream, by prepare then commit or
 * by feed, and next() takes whole frames off the front until it needs more bytes, staying failed
 * after a broken header. auth_message builds the one byte string that sign_auth signs and
 * check_auth verifies. Probes and answers end in a keyed BLAKE2b MAC over everything before it.
 */
#include "relay/proto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace karvo::relay {

namespace {

constexpr std::size_t max_payload = 0xFFFF;

// Keyed BLAKE2b over `bytes`, with the probe secret as key and a mac_size (16) byte output.
std::array<std::uint8_t, mac_size> mac_of(std::span<const std::uint8_t> bytes, const ProbeSecret& secret)
{
    crypto_init();
    std::array<std::uint8_t, mac_size> out{};
    crypto_generichash(out.data(), out.size(), bytes.data(), bytes.size(), secret.data(), secret.size());
    return out;
}

// The last 16 bytes are the MAC; it is recomputed over the rest and compared with sodium_memcmp,
// which takes the same time wherever the bytes differ.
bool mac_ok(std::span<const std::uint8_t> datagram, const ProbeSecret& secret)
{
    if (datagram.size() < mac_size) return false;
    auto body = datagram.first(datagram.size() - mac_size);
    auto want = mac_of(body, secret);
    return sodium_memcmp(want.data(), datagram.data() + body.size(), mac_size) == 0;
}

// Hashes all of `out` as it stands, so it must come after every other field.
void append_mac(std::vector<std::uint8_t>& out, const ProbeSecret& secret)
{
    auto m = mac_of(out, secret);
    out.insert(out.end(), m.begin(), m.end());
}

// Big-endian: 0x1234 appends 0x12 then 0x34.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint64_t get_u64(std::span<const std::uint8_t> in)
{
    std::uint64_t v = 0;
    // Reads at most eight bytes; a shorter span gives the value of the bytes present, so {0x01,
    // 0x02} gives 0x0102.
    for (std::size_t i = 0; i < 8 && i < in.size(); ++i) v = (v << 8) | in[i];
    return v;
}

// ---- Frames -------------------------------------------------------------------------------------

bool is_known_frame_type(std::uint8_t t)
{
    // Any byte that is not one of the nine named types falls out of the switch to false.
    switch (static_cast<FrameType>(t)) {
    case FrameType::challenge:
    case FrameType::auth:
    case FrameType::welcome:
    case FrameType::close:
    case FrameType::send:
    case FrameType::deliver:
    case FrameType::not_connected:
    case FrameType::ping:
    case FrameType::pong: return true;
    }
    return false;
}

std::string_view frame_type_name(FrameType t)
{
    switch (t) {
    case FrameType::challenge: return "challenge";
    case FrameType::auth: return "auth";
    case FrameType::welcome: return "welcome";
    case FrameType::close: return "close";
    case FrameType::send: return "send";
    case FrameType::deliver: return "deliver";
    case FrameType::not_connected: return "not_connected";
    case FrameType::ping: return "ping";
    case FrameType::pong: return "pong";
    }
    return "unknown";
}

void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> payload)
{
    // A payload over 65535 bytes is cut so that the header length and the bytes written agree.
    auto n = std::min(payload.size(), max_payload);
    out.push_back(static_cast<std::uint8_t>(type));
    put_u16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
}

void append_keyed_frame(std::vector<std::uint8_t>& out, FrameType type, const PublicKey& key,
                        std::span<const std::uint8_t> bytes)
{
    // The key goes in whole and only the bytes after it are cut, to 65535 - 32 = 65503.
    auto n = std::min(bytes.size(), max_payload - key_size);
    out.push_back(static_cast<std::uint8_t>(type));
    put_u16(out, static_cast<std::uint16_t>(key_size + n));
    out.insert(out.end(), key.bytes.begin(), key.bytes.end());
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> out;
    out.reserve(frame_header_size + payload.size());
    append_frame(out, type, payload);
    return out;
}

std::span<std::uint8_t> FrameReader::prepare(std::size_t room)
{
    // Compacts when all was consumed or the free tail is short: with size 100, start 60, end 90
    // and room 20, the 30 unread bytes move to the front and 70 bytes are then free without
    // resizing.
    if (start_ > 0 && (start_ == end_ || buf_.size() - end_ < room)) {
        // Move what is left to the front rather than growing.
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (buf_.size() - end_ < room) buf_.resize(end_ + room);
    return {buf_.data() + end_, room};
}

// Clamped so that committing more than was prepared cannot move end_ past the buffer.
void FrameReader::commit(std::size_t n) { end_ = std::min(end_ + n, buf_.size()); }

void FrameReader::feed(std::span<const std::uint8_t> bytes)
{
    auto dst = prepare(bytes.size());
    std::copy(bytes.begin(), bytes.end(), dst.begin());
    commit(bytes.size());
}

Result<std::optional<Frame>> FrameReader::next()
{
    // A broken stream cannot be resynchronised, so every later call returns the first error.
    if (failed_) return *failed_;
    if (end_ - start_ < frame_header_size) return std::optional<Frame>();
    const std::uint8_t* h = buf_.data() + start_;
    if (!is_known_frame_type(h[0])) {
        failed_ = Error::msg("unknown frame type " + std::to_string(h[0]));
        return *failed_;
    }
    std::size_t len = get_u16(h + 1);
    // The length is checked before waiting for the payload, so with cap 2048 a header claiming
    // 0x0900 (2304) fails at once.
    if (len > cap_) {
        failed_ = Error::msg("frame of " + std::to_string(len) + " bytes is over the cap of " + std::to_string(cap_));
        return *failed_;
    }
    // A 1200-byte payload has length bytes 0x04 0xB0 and is returned only once 1203 bytes are in.
    if (end_ - start_ < frame_header_size + len) return std::optional<Frame>();
    Frame f;
    f.type = static_cast<FrameType>(h[0]);
    f.payload.assign(h + frame_header_size, h + frame_header_size + len);
    start_ += frame_header_size + len;
    if (start_ == end_) start_ = end_ = 0;
    return std::optional<Frame>(std::move(f));
}

std::optional<Keyed> split_keyed(std::span<const std::uint8_t> payload)
{
    // The bytes span points into `payload` and is valid only while it is; a payload of just a key
    // gives empty bytes.
    if (payload.size() < key_size) return std::nullopt;
    Keyed k;
    std::copy_n(payload.begin(), key_size, k.key.bytes.begin());
    k.bytes = payload.subspan(key_size);
    return k;
}

// ---- Device sign-in -----------------------------------------------------------------------------

std::vector<std::uint8_t> auth_message(const AuthBinding& b, const PublicKey& device, std::uint64_t timestamp_ms)
{
    // sign_auth and check_auth both build this, so the order must not change: context with its
    // zero byte, relay id, exporter, nonce, device key, timestamp.
    std::vector<std::uint8_t> m(auth_context.begin(), auth_context.end());
    m.insert(m.end(), b.relay_id.begin(), b.relay_id.end());
    m.insert(m.end(), b.exporter.begin(), b.exporter.end());
    m.insert(m.end(), b.nonce.begin(), b.nonce.end());
    m.insert(m.end(), device.bytes.begin(), device.bytes.end());
    put_u64(m, timestamp_ms);
    return m;
}

std::vector<std::uint8_t> encode_challenge(const std::array<std::uint8_t, nonce_size>& nonce)
{
    std::vector<std::uint8_t> p{protocol_version};
    p.insert(p.end(), nonce.begin(), nonce.end());
    return p;
}

Result<std::array<std::uint8_t, nonce_size>> parse_challenge(std::span<const std::uint8_t> payload)
{
    // Size is checked before the version, so a short payload reports malformed rather than a
    // version mismatch.
    if (payload.size() != 1 + nonce_size) return Error::msg("malformed challenge");
    if (payload[0] != protocol_version)
        return Error::msg("the relay speaks protocol version " + std::to_string(payload[0]) + ", this device " +
                          std::to_string(protocol_version));
    std::array<std::uint8_t, nonce_size> n{};
    std::copy(payload.begin() + 1, payload.end(), n.begin());
    return n;
}

std::vector<std::uint8_t> sign_auth(const AuthBinding& b, const SecretKey& key, std::uint64_t timestamp_ms)
{
    auto pub = key.public_key();
    auto sig = key.sign(auth_message(b, pub, timestamp_ms));
    // The payload is key, timestamp and signature, 32 + 8 + 64 = 104 bytes; the binding itself is
    // not sent.
    std::vector<std::uint8_t> p(pub.bytes.begin(), pub.bytes.end());
    put_u64(p, timestamp_ms);
    p.insert(p.end(), sig.begin(), sig.end());
    return p;
}

Result<PublicKey> check_auth(const AuthBinding& b, std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                             std::uint64_t window_ms)
{
    if (payload.size() != auth_payload_size) return Error::msg("malformed auth frame");
    PublicKey device;
    std::copy_n(payload.begin(), key_size, device.bytes.begin());
    std::uint64_t ts = get_u64(payload.subspan(key_size, 8));
    // Absolute difference without unsigned wrap: ts 1000 and now 4000 give 3000, which a 2000 ms
    // window refuses, reported as 3 s and 2 s since the seconds are rounded down.
    std::uint64_t skew = ts > now_ms ? ts - now_ms : now_ms - ts;
    if (skew > window_ms)
        return Error::msg("timestamp is " + std::to_string(skew / 1000) + " s away from the relay's clock (the window is " +
                          std::to_string(window_ms / 1000) + " s)");
    std::span<const std::uint8_t, signature_size> sig(payload.data() + key_size + 8, signature_size);
    // The message is rebuilt with the claimed key and timestamp, so changing either one breaks the
    // signature.
    if (!verify(device, auth_message(b, device, ts), sig)) return Error::msg("bad signature");
    return device;
}

std::vector<std::uint8_t> encode_welcome(const Welcome& w)
{
    // 32-byte secret, then cap and idle timeout as big-endian 16-bit numbers: 36 bytes, the size
    // parse_welcome requires.
    std::vector<std::uint8_t> p(w.probe_secret.begin(), w.probe_secret.end());
    put_u16(p, w.frame_cap);
    put_u16(p, w.idle_timeout_s);
    return p;
}

Result<Welcome> parse_welcome(std::span<const std::uint8_t> payload)
{
    if (payload.size() != probe_secret_size + 4) return Error::msg("malformed welcome");
    Welcome w;
    std::copy_n(payload.begin(), probe_secret_size, w.probe_secret.begin());
    w.frame_cap = get_u16(payload.data() + probe_secret_size);
    w.idle_timeout_s = get_u16(payload.data() + probe_secret_size + 2);
    // The cap must fit a header, a key and one byte, 3 + 32 + 1 = 36, or no packet could be sent.
    if (w.frame_cap < frame_header_size + key_size + 1) return Error::msg("the relay's frame cap is too small");
    return w;
}

// ---- Address observation probe ------------------------------------------------------------------

bool is_relay_datagram(std::span<const std::uint8_t> d)
{
    return d.size() > probe_magic.size() && std::equal(probe_magic.begin(), probe_magic.end(), d.begin());
}

std::vector<std::uint8_t> encode_probe(const PublicKey& device, const ProbeNonce& nonce, const ProbeSecret& secret)
{
    // 8 + 1 + 32 + 8 + 16 = 65 bytes, the probe_size parse_probe expects.
    std::vector<std::uint8_t> out(probe_magic.begin(), probe_magic.end());
    out.push_back(probe_kind);
    out.insert(out.end(), device.bytes.begin(), device.bytes.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    append_mac(out, secret);
    return out;
}

std::optional<Probe> parse_probe(std::span<const std::uint8_t> d)
{
    // Checks shape only, not the MAC; check_probe adds that.
    if (d.size() != probe_size || !is_relay_datagram(d) || d[probe_magic.size()] != probe_kind) return std::nullopt;
    Probe p;
    auto at = d.begin() + probe_magic.size() + 1;
    std::copy_n(at, key_size, p.device.bytes.begin());
    std::copy_n(at + key_size, p.nonce.size(), p.nonce.begin());
    return p;
}

bool check_probe(std::span<const std::uint8_t> d, const ProbeSecret& secret)
{
    return parse_probe(d).has_value() && mac_ok(d, secret);
}

std::vector<std::uint8_t> encode_answer(const ProbeNonce& nonce, const Observed& seen, const ProbeSecret& secret)
{
    std::vector<std::uint8_t> out(probe_magic.begin(), probe_magic.end());
    out.push_back(answer_kind);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.push_back(seen.v6 ? 6 : 4);
    put_u16(out, seen.port);
    std::array<std::uint8_t, 16> addr{};
    // An IPv4 address fills the first four of the 16 address bytes and the rest stay zero.
    std::copy_n(seen.addr.begin(), seen.v6 ? 16 : 4, addr.begin());
    out.insert(out.end(), addr.begin(), addr.end());
    append_mac(out, secret);
    return out;
}

std::optional<Observed> parse_answer(std::span<const std::uint8_t> d, const ProbeNonce& nonce, const ProbeSecret& secret)
{
    // Size, magic, kind, echoed nonce and family are all checked before the MAC is computed.
    if (d.size() != answer_size || !is_relay_datagram(d) || d[probe_magic.size()] != answer_kind) return std::nullopt;
    auto at = d.subspan(probe_magic.size() + 1);
    if (!std::equal(nonce.begin(), nonce.end(), at.begin())) return std::nullopt;
    at = at.subspan(nonce.size());
    if (at[0] != 4 && at[0] != 6) return std::nullopt;
    if (!mac_ok(d, secret)) return std::nullopt;
    Observed o;
    o.v6 = at[0] == 6;
    o.port = get_u16(at.data() + 1);
    std::copy_n(at.begin() + 3, o.v6 ? 16 : 4, o.addr.begin());
    return o;
}

}  // namespace karvo::relay
