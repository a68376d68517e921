// The log target of the relay link and the relay server.
#pragma once

#include "base/crypto.hpp"
#include "base/log.hpp"

#include <string>
#include <string_view>

namespace karvo::relay {

inline constexpr std::string_view relay_log = "karvo::relay";

// The first 16 hex digits of a key: enough to tell devices apart in a log.
inline std::string key_prefix(const PublicKey& k) { return k.to_hex().substr(0, 16); }

}  // namespace karvo::relay
