// Where a device finds its relay, and how it knows it is the right one.
//
//   relay://HOST[:PORT]#KEY   the relay proves it holds the Ed25519 key KEY (64 hex digits), the key
//                             of its certificate; no certificate authority is involved
//   relay://HOST[:PORT]       the relay's certificate must be valid for HOST under the system's
//                             trust roots
//
// HOST is a DNS name, an IPv4 address or an IPv6 address in brackets; PORT defaults to 443. The
// relay listens for TCP (the device link) and UDP (address probes) on the same port.
#pragma once

#include "base/crypto.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvo::relay {

inline constexpr std::uint16_t default_port = 443;

struct RelayAddress {
    std::string host;              // without brackets
    std::uint16_t port = default_port;
    std::optional<PublicKey> pin;  // the relay's key; none: checked against the system trust roots

    std::string to_string() const;
    friend bool operator==(const RelayAddress&, const RelayAddress&) = default;
};

Result<RelayAddress> parse_address(std::string_view text);

// The relay this build and environment name: `KARVO_RELAY` when set (an empty value means none),
// else the address built in with the CMake setting KARVO_DEFAULT_RELAY (empty by default). None: no
// relay, devices find each other on the LAN only. A malformed address is an error, not a silent
// fallback. Read it once at start-up and hand the value to what needs it.
Result<std::optional<RelayAddress>> configured_relay();

// The same decision for given texts (what configured_relay reads), for tests.
Result<std::optional<RelayAddress>> choose_relay(std::optional<std::string_view> env, std::string_view built_in);

}  // namespace karvo::relay
