#include "relay/address.hpp"

#include "base/hex.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace karvo::relay {

namespace {

constexpr std::string_view scheme = "relay://";

bool valid_dns_name(std::string_view h)
{
    if (h.empty() || h.size() > 253) return false;
    return std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

bool valid_ipv6_literal(std::string_view h)
{
    if (h.empty()) return false;
    return std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

}  // namespace

std::string RelayAddress::to_string() const
{
    std::string s(scheme);
    s += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    s += ":" + std::to_string(port);
    if (pin) s += "#" + pin->to_hex();
    return s;
}

Result<RelayAddress> parse_address(std::string_view text)
{
    auto bad = [&](std::string why) {
        return Error::msg(std::move(why)).context("invalid relay address \"" + std::string(text) + "\"");
    };
    if (!text.starts_with(scheme)) return bad("it must start with relay://");
    std::string_view rest = text.substr(scheme.size());
    RelayAddress a;

    // The pin is split off first, so '#' and the key after it never reach the host and port
    // checks.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        auto key_hex = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        auto bytes = hex::decode(key_hex);
        if (!bytes || bytes->size() != 32) return bad("the key after # must be 64 hexadecimal digits");
        PublicKey k;
        std::copy(bytes->begin(), bytes->end(), k.bytes.begin());
        a.pin = k;
    }
    if (rest.find_first_of("/?@") != std::string_view::npos) return bad("only a host and a port may follow relay://");

    std::string_view port_text;
    if (rest.starts_with("[")) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return bad("missing ] after the IPv6 address");
        // close - 1 is the length between the brackets: for "[::1]:9", close is 4 and the host is
        // "::1".
        a.host = std::string(rest.substr(1, close - 1));
        if (!valid_ipv6_literal(a.host)) return bad("malformed IPv6 address");
        auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(":")) return bad("unexpected text after the IPv6 address");
            port_text = after.substr(1);
            if (port_text.empty()) return bad("missing port after :");
        }
    } else {
        auto colon = rest.find(':');
        // With no colon, substr(0, npos) takes the whole rest as the host and the port keeps
        // default_port.
        a.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = rest.substr(colon + 1);
            if (port_text.empty()) return bad("missing port after :");
        }
        if (!valid_dns_name(a.host)) return bad("missing or malformed host name");
    }
    if (!port_text.empty()) {
        unsigned v = 0;
        // from_chars takes no sign or spaces; the end check rejects trailing text such as "443x",
        // and an out-of-range value sets ec.
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || v == 0 || v > 65535)
            return bad("the port must be a number from 1 to 65535");
        a.port = static_cast<std::uint16_t>(v);
    }
    return a;
}

}  // namespace karvo::relay
