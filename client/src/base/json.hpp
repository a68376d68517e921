// Strict JSON reading: duplicate keys, missing keys and wrong types are errors that name the key.
#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvo::json {

using Value = nlohmann::json;           // generic value: object keys in ascending byte order
using Ordered = nlohmann::ordered_json;  // records whose keys keep declaration order

// Parses one JSON document. A key given twice in one object fails with "duplicate field `k`".
Result<Value> parse_strict(std::string_view text);

// The JSON type name used in messages: "a string", "a boolean", ...
std::string type_name(const Value& v);

// Reads the fields of one JSON object. Keys the record does not know are ignored.
class Fields {
public:
    // Fails with "invalid type: ..., expected {what}" unless v is an object.
    static Result<Fields> of(const Value& v, std::string_view what);

    bool has(std::string_view key) const;

    Result<std::string> string(std::string_view key) const;                         // required
    Result<std::optional<std::string>> opt_string(std::string_view key) const;      // missing or null -> nullopt
    Result<bool> boolean(std::string_view key) const;                               // required
    Result<bool> boolean_or(std::string_view key, bool fallback) const;             // missing -> fallback
    Result<std::uint64_t> unsigned_int(std::string_view key, std::uint64_t max) const;  // required
    Result<const Value*> any(std::string_view key) const;                           // required

private:
    explicit Fields(const Value& v) : obj_(&v) {}
    const Value* find(std::string_view key) const;
    const Value* obj_;
};

// Compact text of a value (no white space between tokens), never throws on invalid UTF-8.
std::string dump(const Value& v);
std::string dump(const Ordered& v);

}  // namespace karvo::json
