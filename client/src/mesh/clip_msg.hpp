// The clip message that devices exchange: one compact JSON object per one-way stream.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace karvo::mesh {

inline constexpr std::string_view alpn = "karvo/clip/1";
inline constexpr std::size_t read_limit = 266240;  // bytes per stream

struct ClipMsg {
    std::string id;  // 24 lower-case hex digits
    std::string origin;
    std::uint64_t created_at = 0;  // ms since the Unix epoch
    std::string text;
    std::string source;  // "user" or "agent"; any text is accepted
    friend bool operator==(const ClipMsg&, const ClipMsg&) = default;
};

// Compact, keys in the order id, origin, created_at, text, source.
std::string encode(const ClipMsg& msg);

// Strict: all five keys required, none twice, right types, one object and nothing else.
Result<ClipMsg> decode(std::string_view bytes);

}  // namespace karvo::mesh
