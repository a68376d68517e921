/*
 * Parses addresses and ranges and works out a request's client address from X-Forwarded-For.
 * parse_hop and Cidr::parse both go through address_of, which turns IPv4-mapped IPv6 into plain
 * IPv4, so a mapped and a plain form of one address compare alike. TrustedProxies matches an
 * address against its ranges with Cidr::contains. client_ip walks the header hops from right to
 * left while each hop is in those ranges.
 */
#include "proxy.hpp"

#include <algorithm>
#include <charconv>

namespace karvo::server {

namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

asio::ip::address unmapped(const asio::ip::address& a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::optional<asio::ip::address> address_of(std::string_view text)
{
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return unmapped(a);
}

}  // namespace

std::optional<asio::ip::address> parse_hop(std::string_view text)
{
    text = trim(text);
    // For "[2001:db8::1]:443" the part inside the brackets is parsed. Anything after ']' other
    // than a port is rejected.
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        return address_of(text.substr(1, close - 1));
    }
    // "198.51.100.7:4711": one colon means an IPv4 address with a port.
    if (auto colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos)
        text = text.substr(0, colon);
    // Text with two or more colons is a bare IPv6 address and is kept whole.
    return address_of(text);
}

std::optional<Cidr> Cidr::parse(std::string_view text)
{
    text = trim(text);
    auto slash = text.find('/');
    // With no slash, substr(0, npos) takes the whole text. prefix then stays at the full width (32
    // or 128), which means one address.
    auto a = address_of(text.substr(0, slash));
    if (!a) return std::nullopt;
    unsigned max = a->is_v4() ? 32 : 128;
    unsigned prefix = max;
    if (slash != std::string_view::npos) {
        auto p = text.substr(slash + 1);
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
        // This rejects an empty prefix, trailing characters such as "/8x", and a prefix wider than
        // the family allows.
        if (ec != std::errc() || end != p.data() + p.size() || p.empty() || prefix > max) return std::nullopt;
    }
    return Cidr{*a, prefix};
}

bool Cidr::contains(const asio::ip::address& raw) const
{
    auto a = unmapped(raw);
    // A v4 range never holds a v6 address, and a v6 range never holds a v4 one.
    if (a.is_v4() != net.is_v4()) return false;
    auto bytes = [](const asio::ip::address& x) {
        std::vector<unsigned char> b;
        if (x.is_v4()) {
            auto v = x.to_v4().to_bytes();
            b.assign(v.begin(), v.end());
        } else {
            auto v = x.to_v6().to_bytes();
            b.assign(v.begin(), v.end());
        }
        return b;
    };
    auto n = bytes(net), b = bytes(a);
    // Example: prefix 12 gives full = 1 and rest = 4. The first byte must match exactly, and in
    // the second byte only the top four bits count, under mask 0xf0.
    unsigned full = prefix / 8, rest = prefix % 8;
    if (!std::equal(n.begin(), n.begin() + full, b.begin())) return false;
    if (rest == 0) return true;
    // rest is between 1 and 7 here, so n[full] is still inside the 4- or 16-byte array.
    auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (n[full] & mask) == (b[full] & mask);
}

bool TrustedProxies::trusts(const asio::ip::address& a) const
{
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const Cidr& c) { return c.contains(a); });
}

bool TrustedProxies::trusts(std::string_view address) const
{
    auto a = address_of(address);
    return a && trusts(*a);
}

std::string TrustedProxies::client_ip(const std::string& peer, std::string_view forwarded_for) const
{
    // A header from a peer outside the ranges is ignored, so a direct client cannot choose its own
    // address.
    if (forwarded_for.empty() || !trusts(peer)) return peer;
    // Walk from the nearest hop outwards; every trusted proxy vouches for the hop before it.
    std::string client = peer;
    auto rest = forwarded_for;
    while (!rest.empty()) {
        // rfind takes the rightmost hop first. That is the one the nearest proxy appended.
        auto comma = rest.rfind(',');
        auto hop = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        auto a = parse_hop(hop);
        if (!a) break;  // "unknown" or garbage: the last proxy that handed it on is all we know
        client = a->to_string();
        // The first hop outside the ranges is the client. Hops to its left are not believed.
        if (!trusts(*a)) break;
    }
    return client;
}

}  // namespace karvo::server
