// Strict JSON reading: duplicate keys, missing keys and wrong types are errors that name the key.
#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace karvo::json {

using Value = nlohmann::json;           // generic value: object keys in ascending byte order
using Ordered = nlohmann::ordered_json;  // records whose keys keep declaration order

// What a reader accepts beyond the grammar. Every legitimate record of the system fits the
// defaults: a clip is one string, a peer list of a thousand devices is some ten thousand values.
// Reading is linear in the text; the caps bound the memory a hostile document can make us spend.
struct Limits {
    std::size_t max_depth = 64;        // arrays and objects nested in one another
    std::size_t max_values = 65536;    // every value counts: scalars, arrays, objects
    std::size_t max_top_items = SIZE_MAX;  // elements of an outermost array (a batch)
};

// Why a document was refused.
enum class Fault { syntax, duplicate_key, too_deep, too_many_values, too_many_top_items };

struct Refusal {
    Fault fault;
    std::string message;
};

// The reader under parse_strict, for callers that answer each refusal differently.
std::variant<Value, Refusal> parse_bounded(std::string_view text, const Limits& limits = {});

// Parses one JSON document. A key given twice in one object fails with "duplicate field `k`";
// a document over the limits fails with a message that names the limit.
Result<Value> parse_strict(std::string_view text, const Limits& limits = {});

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
