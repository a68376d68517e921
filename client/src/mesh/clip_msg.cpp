/*
 * Turns a ClipMsg into compact JSON with a fixed key order, and turns such JSON back into a
 * ClipMsg. Decoding checks the bytes for valid UTF-8 before any JSON parsing, then reads each of
 * the five fields through the strict field reader.
 */
#include "mesh/clip_msg.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace karvo::mesh {

// Only the exact version 1 string gets the smaller limit; any other protocol string, version 2
// included, gets read_limit.
std::size_t read_limit_of(std::string_view protocol) { return protocol == alpn_v1 ? read_limit_v1 : read_limit; }

std::string encode(const ClipMsg& msg)
{
    json::Ordered j = json::Ordered::object();
    j["id"] = msg.id;
    j["origin"] = msg.origin;
    j["created_at"] = msg.created_at;
    j["text"] = msg.text;
    j["source"] = msg.source;
    return json::dump(j);
}

Result<ClipMsg> decode(std::string_view bytes)
{
    if (!utf8::valid(bytes)) return Error::msg("invalid UTF-8");
    KARVO_TRY_ASSIGN(auto value, json::parse_strict(bytes));
    KARVO_TRY_ASSIGN(auto f, json::Fields::of(value, "struct ClipMsg"));
    ClipMsg m;
    KARVO_TRY_ASSIGN(m.id, f.string("id"));
    KARVO_TRY_ASSIGN(m.origin, f.string("origin"));
    // created_at may take any value up to UINT64_MAX, the whole range of the field.
    KARVO_TRY_ASSIGN(m.created_at, f.unsigned_int("created_at", UINT64_MAX));
    KARVO_TRY_ASSIGN(m.text, f.string("text"));
    KARVO_TRY_ASSIGN(m.source, f.string("source"));
    return m;
}

}  // namespace karvo::mesh
