// The built-in relay address reaches this one file only (see client/CMakeLists.txt).
#include "relay/address.hpp"

#include <cstdlib>

#ifndef KARVO_DEFAULT_RELAY
// Without a build definition the built-in address is empty, leaving KARVO_RELAY as the only
// source.
#define KARVO_DEFAULT_RELAY ""
#endif

namespace karvo::relay {

Result<std::optional<RelayAddress>> choose_relay(std::optional<std::string_view> env, std::string_view built_in)
{
    std::string_view text = env ? *env : built_in;
    std::string_view from = env ? "KARVO_RELAY" : "the built-in relay address";
    // An empty text means no relay, not an error; since a set KARVO_RELAY wins even when empty,
    // setting it to empty switches the built-in address off.
    if (text.empty()) return std::optional<RelayAddress>();
    auto a = parse_address(text);
    if (!a) return a.error().context("reading " + std::string(from));
    return std::optional<RelayAddress>(std::move(*a));
}

Result<std::optional<RelayAddress>> configured_relay()
{
    const char* env = std::getenv("KARVO_RELAY");
    return choose_relay(env ? std::optional<std::string_view>(env) : std::nullopt, KARVO_DEFAULT_RELAY);
}

}  // namespace karvo::relay
