// The clip message that devices exchange: one compact JSON object per one-way stream.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace karvo::mesh {

// The clip protocol: one clip per one-way stream. Both versions carry the same message; they differ
// in how long a stream the reader takes. Version 1 readers drop streams over 266,240 bytes, which a
// text under the clip size limit can exceed once JSON escapes it (a quote costs two bytes, most
// control characters six). Version 2 readers take the longest encoding such a text can have.
// Devices offer both and settle on the newest the other side speaks.
inline constexpr std::string_view alpn_v1 = "karvo/clip/1";
inline constexpr std::string_view alpn_v2 = "karvo/clip/2";
inline constexpr std::size_t max_text = 262144;          // bytes of UTF-8 in one clip
inline constexpr std::size_t read_limit_v1 = 266240;     // bytes per stream a version 1 reader takes
// Every text byte escaped to six, and 64 KiB for the id, the origin's name and the source.
inline constexpr std::size_t read_limit = 6 * max_text + 65536;  // bytes per stream this device reads

// The most a peer that negotiated `protocol` reads from one stream.
std::size_t read_limit_of(std::string_view protocol);

struct ClipMsg {
    std::string id;  // 24 lower-case hex digits
    std::string origin;
    std::uint64_t created_at = 0;  // ms since the Unix epoch
    std::string text;
    std::string source;  // "user" or "agent"; any text is accepted
    friend bool operator==(const ClipMsg&, const ClipMsg&) = default;
};

// Compact, keys in the order id, origin, created_at, text, source; the shortest JSON there is for it
// (UTF-8 as it is, only quotes, backslashes and control characters escaped).
std::string encode(const ClipMsg& msg);

// Strict: all five keys required, none twice, right types, one object and nothing else.
Result<ClipMsg> decode(std::string_view bytes);

}  // namespace karvo::mesh
