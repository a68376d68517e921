/*
 * Encodes and parses the multicast DNS messages of LAN discovery, and signs and verifies the
 * records they carry. A response holds a PTR for the service, then an SRV and a TXT under the
 * instance name `<key>._karvo._udp.local`, then one A or AAAA per address under `<key>.local`. The
 * TXT record carries version, timestamp, both ports and the signature. `signing_bytes` fixes the
 * byte layout that `Record::sign` and `Record::verify` both use. `parse_packet` rejects a whole
 * message on any malformed part. It then joins each key's TXT record with that key's addresses, so
 * a record is only as good as its signature over those addresses.
 */
#include "mesh/endpoint/discovery_record.hpp"

#include "base/hex.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstring>
#include <map>

namespace karvo::mesh::endpoint::lan {

namespace {

constexpr std::uint16_t type_a = 1, type_ptr = 12, type_txt = 16, type_aaaa = 28, type_srv = 33, type_any = 255;
constexpr std::uint16_t class_in = 1;
constexpr std::uint16_t cache_flush = 0x8000;  // in a record's class; in a question it asks for unicast
// Longer datagrams are refused before any parsing, bounding the work per packet.
constexpr std::size_t max_message = 9000;      // the largest multicast DNS message
// Caps the distinct keys one packet may mention, so a single datagram cannot flood the cache.
constexpr std::size_t max_records_per_packet = 8;
// The explicit length keeps the trailing NUL byte in the signed data.
constexpr std::string_view signing_context{"karvo-lan-record-1\0", 19};

constexpr const char* base32_digits = "abcdefghijklmnopqrstuvwxyz234567";

// A function-local static, so the labels are built once on first use.
const std::vector<std::string>& service_labels()
{
    static const std::vector<std::string> labels{"_karvo", "_udp", "local"};
    return labels;
}

// Folds ASCII letters only, as DNS name comparison does; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

using Name = std::vector<std::string>;

// `skip` is the number of leading labels before the service suffix: 1 for an instance name, 0 for
// the service name itself.
bool is_service(const Name& n, std::size_t skip)
{
    const auto& s = service_labels();
    if (n.size() != s.size() + skip) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!iequals(n[skip + i], s[i])) return false;
    return true;
}

// The key of `<key>._karvo._udp.local`.
std::optional<PublicKey> instance_key(const Name& n)
{
    if (!is_service(n, 1)) return std::nullopt;
    return key_from_label(n[0]);
}

// The key of `<key>.local`.
std::optional<PublicKey> host_key(const Name& n)
{
    if (n.size() != 2 || !iequals(n[1], "local")) return std::nullopt;
    return key_from_label(n[0]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// Builds a DNS message, compressing repeated name suffixes.
class Writer {
public:
    std::vector<std::uint8_t> out;

    // For each label position, looks up the lowercased rest of the name. If that suffix was
    // written before, it emits a 2-byte pointer and stops; otherwise it writes the label and goes
    // on. When the instance name follows the service name, only its key label is written, followed
    // by a pointer to `_karvo._udp.local`.
    void name(const Name& labels)
    {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::string suffix;
            for (std::size_t j = i; j < labels.size(); ++j) {
                for (char c : labels[j]) suffix.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
                suffix.push_back('.');
            }
            if (auto it = offsets_.find(suffix); it != offsets_.end()) {
                put16(out, static_cast<std::uint16_t>(0xC000 | it->second));
                return;
            }
            // A compression pointer has 14 bits of offset, so suffixes starting beyond that cannot
            // be pointed to and are not remembered.
            if (out.size() < 0x3FFF) offsets_.emplace(std::move(suffix), static_cast<std::uint16_t>(out.size()));
            out.push_back(static_cast<std::uint8_t>(labels[i].size()));
            out.insert(out.end(), labels[i].begin(), labels[i].end());
        }
        out.push_back(0);
    }

    // Writes name, type, class and TTL, and returns where the 16-bit data length goes.
    std::size_t record(const Name& n, std::uint16_t type, std::uint16_t cls, std::uint32_t ttl)
    {
        name(n);
        put16(out, type);
        put16(out, cls);
        put32(out, ttl);
        // The length is written as a placeholder and patched by `finish_record`, once the data
        // size is known.
        std::size_t at = out.size();
        put16(out, 0);
        return at;
    }

    void finish_record(std::size_t length_at)
    {
        // Counts the bytes written after the 2-byte length field itself.
        auto len = out.size() - length_at - 2;
        out[length_at] = static_cast<std::uint8_t>(len >> 8);
        out[length_at + 1] = static_cast<std::uint8_t>(len);
    }

private:
    std::map<std::string, std::uint16_t> offsets_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return b_.size() - pos_; }

    bool u16(std::uint16_t& v)
    {
        if (remaining() < 2) return false;
        v = static_cast<std::uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
        pos_ += 2;
        return true;
    }

    bool u32(std::uint32_t& v)
    {
        std::uint16_t hi = 0, lo = 0;
        if (!u16(hi) || !u16(lo)) return false;
        v = static_cast<std::uint32_t>(hi) << 16 | lo;
        return true;
    }

    bool skip(std::size_t n)
    {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }

    bool name(Name& out) { return read_name(b_, pos_, out); }

    // A name at `at` (inside a record's data), which may point back into the whole message.
    static bool read_name(std::span<const std::uint8_t> b, std::size_t& at, Name& out)
    {
        // `total` starts at 1 for the final zero byte, so the 255 limit covers the whole encoded
        // name. `end` is where reading resumes in the message.
        out.clear();
        std::size_t p = at, end = 0, total = 1;
        bool jumped = false;
        int jumps = 0;
        for (;;) {
            if (p >= b.size()) return false;
            std::uint8_t len = b[p];
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= b.size()) return false;
                std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | b[p + 1];
                // Requiring each pointer to go strictly backwards rules out cycles. The jump cap
                // bounds chains of backward pointers.
                if (target >= p || ++jumps > 32) return false;  // only backwards: no loops
                // After the first pointer, the name's bytes in place end just past it; later jumps
                // do not move the caller's position.
                if (!jumped) end = p + 2;
                jumped = true;
                p = target;
                continue;
            }
            if (len & 0xC0) return false;  // the extended label types are not in use
            if (len == 0) {
                if (!jumped) end = p + 1;
                break;
            }
            if (p + 1 + len > b.size()) return false;
            total += len + 1u;
            // Counted before the label is copied, so an oversized name fails without building it.
            if (total > 255) return false;
            out.emplace_back(reinterpret_cast<const char*>(b.data() + p + 1), len);
            p += 1u + len;
        }
        // `at` is only updated on success; on failure the caller's position is left unchanged.
        at = end;
        return true;
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

bool parse_decimal(std::string_view s, std::uint64_t max, std::uint64_t& out)
{
    // Leading zeros are refused, so each value has a single spelling. Twenty digits is the length
    // of the largest 64-bit value.
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Checks overflow before multiplying. With max 65535, v = 6553 and d = 6 gives (65535 − 6)
        // / 10 = 6552 < 6553, so 65536 is rejected. With d = 5 the limit is 6553, so 65535 passes.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// The TXT strings of a record into `r`; false unless every required field is there exactly once.
bool parse_txt(std::span<const std::uint8_t> data, Record& r)
{
    // Each field gets its own seen-flag, so a repeated field rejects the whole record. A repeat
    // could otherwise replace a signed value with an unsigned one.
    bool have_v = false, have_t = false, have_p4 = false, have_p6 = false, have_sig = false;
    std::size_t p = 0;
    if (data.empty()) return false;
    while (p < data.size()) {
        std::size_t len = data[p];
        // Each TXT string is a length byte followed by that many bytes; one that runs past the
        // data fails the record.
        if (p + 1 + len > data.size()) return false;
        std::string_view s(reinterpret_cast<const char*>(data.data() + p + 1), len);
        p += 1 + len;
        auto eq = s.find('=');
        // Every string must be `key=value` with a non-empty key; a bare flag rejects the record.
        if (eq == std::string_view::npos || eq == 0) return false;
        auto k = s.substr(0, eq), v = s.substr(eq + 1);
        std::uint64_t n = 0;
        auto once = [](bool& seen) {
            if (seen) return false;
            seen = true;
            return true;
        };
        if (k == "v") {
            if (!once(have_v) || v != "1") return false;
        } else if (k == "t") {
            if (!once(have_t) || !parse_decimal(v, UINT64_MAX, r.timestamp_ms)) return false;
        } else if (k == "p4") {
            if (!once(have_p4) || !parse_decimal(v, 65535, n)) return false;
            r.port_v4 = static_cast<std::uint16_t>(n);
        } else if (k == "p6") {
            if (!once(have_p6) || !parse_decimal(v, 65535, n)) return false;
            r.port_v6 = static_cast<std::uint16_t>(n);
        } else if (k == "sig") {
            // 128 hex digits are 64 bytes, the size copied into the signature.
            if (!once(have_sig) || v.size() != 128) return false;
            auto bytes = hex::decode(v);
            if (!bytes) return false;
            std::copy(bytes->begin(), bytes->end(), r.signature.begin());
        }
        // Other keys are for later versions and carry nothing we sign.
    }
    return have_v && have_t && have_p4 && have_p6 && have_sig;
}

}  // namespace

IpAddress IpAddress::v4_from(std::span<const std::uint8_t, 4> b)
{
    IpAddress a;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}

IpAddress IpAddress::v6_from(std::span<const std::uint8_t, 16> b)
{
    IpAddress a;
    a.v6 = true;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}

std::string IpAddress::to_string() const
{
    if (v6) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy_n(bytes.begin(), b.size(), b.begin());
        return boost::asio::ip::address_v6(b).to_string();
    }
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(bytes.begin(), b.size(), b.begin());
    return boost::asio::ip::address_v4(b).to_string();
}

std::vector<std::uint8_t> signing_bytes(const Record& r)
{
    std::vector<std::uint8_t> out;
    // 45 bytes are the 32-byte key, the 8-byte timestamp, two 2-byte ports and the 1-byte count.
    // Each address adds a family tag plus at most 16 bytes.
    out.reserve(signing_context.size() + 45 + 17 * r.addresses.size());
    for (char c : signing_context) out.push_back(static_cast<std::uint8_t>(c));
    for (auto b : r.key.bytes) out.push_back(b);
    // The 64-bit timestamp is signed big-endian, high half first.
    put32(out, static_cast<std::uint32_t>(r.timestamp_ms >> 32));
    put32(out, static_cast<std::uint32_t>(r.timestamp_ms));
    put16(out, r.port_v4);
    put16(out, r.port_v6);
    // The address count is covered by the signature, so addresses cannot be added to or removed
    // from a signed record.
    out.push_back(static_cast<std::uint8_t>(r.addresses.size()));
    for (const auto& a : r.addresses) {
        out.push_back(a.v6 ? 6 : 4);
        auto v = a.view();
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

void Record::sign(const SecretKey& secret)
{
    key = secret.public_key();
    // Sorting, removing duplicates and trimming before signing is what lets the record pass the
    // order checks in `verify` and in `parse_packet`.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (addresses.size() > max_addresses) addresses.resize(max_addresses);
    signature = secret.sign(signing_bytes(*this));
}

bool Record::verify() const
{
    // The signed bytes depend on address order, so only the one canonical (sorted, unique) order
    // is accepted.
    if (!std::is_sorted(addresses.begin(), addresses.end())) return false;
    if (std::adjacent_find(addresses.begin(), addresses.end()) != addresses.end()) return false;
    return karvo::verify(key, signing_bytes(*this), signature);
}

std::string key_label(const PublicKey& key)
{
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    // Packs bits 5 at a time, most significant first, as lowercase base32. 32 bytes make 256 bits:
    // 51 digits, plus a 52nd from the last bit padded with four zero bits.
    for (auto b : key.bytes) {
        buffer = buffer << 8 | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(base32_digits[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // The remaining bits are shifted left so the padding is zero, which `key_from_label` insists
    // on.
    if (bits > 0) out.push_back(base32_digits[(buffer << (5 - bits)) & 31]);
    return out;
}

std::optional<PublicKey> key_from_label(std::string_view label)
{
    // Only the exact length `key_label` produces is accepted; upper and lower case decode alike.
    if (label.size() != 52) return std::nullopt;
    PublicKey key;
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : label) {
        int v;
        if (c >= 'a' && c <= 'z')
            v = c - 'a';
        else if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else
            return std::nullopt;
        // Older bits shift out of the 32-bit buffer harmlessly, since at most 12 bits are ever
        // pending.
        buffer = buffer << 5 | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            key.bytes[n++] = static_cast<std::uint8_t>(buffer >> (bits - 8));
            bits -= 8;
        }
    }
    // 52 digits carry 260 bits: the last 4 must be zero, or two labels would name one key.
    if (n != 32 || bits != 4 || (buffer & 0xF) != 0) return std::nullopt;
    return key;
}

std::vector<std::uint8_t> encode_response(const Record& r)
{
    const std::string label = key_label(r.key);
    const Name& service = service_labels();
    Name instance = service;
    instance.insert(instance.begin(), label);
    Name host{label, "local"};

    Writer w;
    put16(w.out, 0);       // id
    put16(w.out, 0x8400);  // response, authoritative
    put16(w.out, 0);
    // Three fixed records (PTR, SRV, TXT) plus one address record per address.
    put16(w.out, static_cast<std::uint16_t>(3 + r.addresses.size()));
    put16(w.out, 0);
    put16(w.out, 0);

    // The PTR goes without the cache-flush bit, since many devices share the service name. The
    // records below are unique to this key and carry it.
    auto at = w.record(service, type_ptr, class_in, r.ttl_s);
    w.name(instance);
    w.finish_record(at);

    at = w.record(instance, type_srv, class_in | cache_flush, r.ttl_s);
    put16(w.out, 0);
    put16(w.out, 0);
    // SRV holds one port only: the IPv4 one, or the IPv6 one when there is no IPv4 port. Readers
    // take both ports from the TXT record.
    put16(w.out, r.port_v4 != 0 ? r.port_v4 : r.port_v6);
    w.name(host);
    w.finish_record(at);

    at = w.record(instance, type_txt, class_in | cache_flush, r.ttl_s);
    auto text = [&](const std::string& s) {
        w.out.push_back(static_cast<std::uint8_t>(s.size()));
        w.out.insert(w.out.end(), s.begin(), s.end());
    };
    text("v=1");
    text("t=" + std::to_string(r.timestamp_ms));
    text("p4=" + std::to_string(r.port_v4));
    text("p6=" + std::to_string(r.port_v6));
    text("sig=" + hex::encode(r.signature));
    w.finish_record(at);

    for (const auto& a : r.addresses) {
        // Every address record uses the host name `<key>.local`, which is how `parse_packet` ties
        // it to the key.
        at = w.record(host, a.v6 ? type_aaaa : type_a, class_in | cache_flush, r.ttl_s);
        auto v = a.view();
        w.out.insert(w.out.end(), v.begin(), v.end());
        w.finish_record(at);
    }
    return std::move(w.out);
}

std::vector<std::uint8_t> encode_query(std::span<const PublicKey> keys)
{
    Writer w;
    put16(w.out, 0);
    put16(w.out, 0);
    put16(w.out, 0);  // question count, patched below
    put16(w.out, 0);
    put16(w.out, 0);
    put16(w.out, 0);
    std::uint16_t count = 0;
    for (const auto& k : keys) {
        // Leaves room for one more question. The first, uncompressed, takes 72 bytes of name plus
        // 4 of type and class; later ones take 53 + 2 + 4 = 59, since the suffix becomes a
        // pointer.
        if (w.out.size() > max_packet - 80) break;
        Name instance = service_labels();
        instance.insert(instance.begin(), key_label(k));
        w.name(instance);
        put16(w.out, type_txt);
        put16(w.out, class_in);
        ++count;
    }
    // Bytes 4 and 5 are the third header field, the question count, written only once the loop
    // knows how many fit.
    w.out[4] = static_cast<std::uint8_t>(count >> 8);
    w.out[5] = static_cast<std::uint8_t>(count);
    return std::move(w.out);
}

std::optional<Packet> parse_packet(std::span<const std::uint8_t> bytes)
{
    // Size is checked before the reader is built, so an oversized message costs nothing to refuse.
    if (bytes.size() > max_message) return std::nullopt;
    Reader in(bytes);
    std::uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
    if (!in.u16(id) || !in.u16(flags) || !in.u16(qd) || !in.u16(an) || !in.u16(ns) || !in.u16(ar)) return std::nullopt;
    // Opcode and response code must be zero; messages with either set are not ours to read.
    if ((flags & 0x7800) != 0 || (flags & 0x000F) != 0) return std::nullopt;

    Packet pkt;
    pkt.response = (flags & 0x8000) != 0;

    Name name;
    for (std::uint16_t i = 0; i < qd; ++i) {
        std::uint16_t type = 0, cls = 0;
        if (!in.name(name) || !in.u16(type) || !in.u16(cls)) return std::nullopt;
        // Questions in a response are still read, so the reader reaches the records, but they are
        // not used. The mask drops the unicast-response bit.
        if (pkt.response || (cls & 0x7FFF) != class_in) continue;
        if (auto k = instance_key(name)) {
            pkt.queried.push_back(*k);
        } else if (auto h = host_key(name); h && (type == type_a || type == type_aaaa || type == type_any)) {
            pkt.queried.push_back(*h);
        } else if (is_service(name, 0) && (type == type_ptr || type == type_any)) {
            pkt.browse = true;
        }
    }

    struct Pending {
        std::optional<Record> record;
        std::vector<IpAddress> addresses;
    };
    std::map<PublicKey, Pending> found;

    // Summed in `size_t` so three 16-bit counts cannot wrap.
    const std::size_t rr_count = std::size_t{an} + ns + ar;
    for (std::size_t i = 0; i < rr_count; ++i) {
        std::uint16_t type = 0, cls = 0, rdlen = 0;
        std::uint32_t ttl = 0;
        if (!in.name(name) || !in.u16(type) || !in.u16(cls) || !in.u32(ttl) || !in.u16(rdlen)) return std::nullopt;
        const std::size_t data_at = in.pos();
        if (!in.skip(rdlen)) return std::nullopt;
        auto data = bytes.subspan(data_at, rdlen);

        // Names inside SRV and PTR data are checked wherever they appear.
        if (type == type_srv || type == type_ptr) {
            // SRV data has priority, weight and port (6 bytes) before its name, hence at least 7
            // bytes. The name must end exactly at the record's end.
            std::size_t at = data_at + (type == type_srv ? 6 : 0);
            Name target;
            if (rdlen < (type == type_srv ? 7 : 1) || !Reader::read_name(bytes, at, target) || at != data_at + rdlen)
                return std::nullopt;
        }
        // Records in a query are known answers: they tell nothing we use.
        if (!pkt.response) continue;

        auto ikey = instance_key(name);
        auto hkey = ikey ? std::nullopt : host_key(name);
        if (!ikey && !hkey) continue;
        // A record naming one of our keys in another class makes the whole message invalid, not
        // just the record.
        if ((cls & 0x7FFF) != class_in) return std::nullopt;

        if (ikey && type == type_txt) {
            auto& p = found[*ikey];
            // A second TXT record for one key would leave it unclear which one the addresses
            // belong with.
            if (p.record) return std::nullopt;  // two records for one key in one packet
            Record r;
            r.key = *ikey;
            r.ttl_s = ttl;
            if (!parse_txt(data, r)) return std::nullopt;
            p.record = std::move(r);
        } else if (hkey && (type == type_a || type == type_aaaa)) {
            auto& p = found[*hkey];
            if (type == type_a) {
                if (rdlen != 4) return std::nullopt;
                p.addresses.push_back(IpAddress::v4_from(data.first<4>()));
            } else {
                if (rdlen != 16) return std::nullopt;
                p.addresses.push_back(IpAddress::v6_from(data.first<16>()));
            }
            // More addresses than a record may sign cannot pass verification, so the packet is
            // refused early.
            if (p.addresses.size() > max_addresses) return std::nullopt;
        }
        // Counted after each record, so the ninth distinct key stops parsing at once.
        if (found.size() > max_records_per_packet) return std::nullopt;
    }
    // Trailing bytes after the counted records make the message invalid.
    if (in.remaining() != 0) return std::nullopt;

    for (auto& [key, p] : found) {
        if (!p.record) continue;  // addresses without a signed record say nothing
        auto& r = *p.record;
        r.addresses = std::move(p.addresses);
        // Sorting restores the order the signer signed in. Duplicates could not have been signed,
        // so they reject the packet.
        std::sort(r.addresses.begin(), r.addresses.end());
        if (std::adjacent_find(r.addresses.begin(), r.addresses.end()) != r.addresses.end()) return std::nullopt;
        for (const auto& a : r.addresses)
            if ((a.v6 ? r.port_v6 : r.port_v4) == 0) return std::nullopt;  // an address with no port
        pkt.records.push_back(std::move(r));
    }
    return pkt;
}

}  // namespace karvo::mesh::endpoint::lan
