/*
 * Parses JSON through nlohmann's SAX interface into a Builder that enforces depth, value-count and
 * outermost-array caps and refuses repeated keys, and offers Fields, a typed reader over one
 * object whose errors name the field. Builder keeps a stack of the containers still open and a
 * pointer to the member the last key named, and places each new value at the top of that stack.
 * The first refusal stops the parse, and parse_bounded reports it, a library exception or a bare
 * failure as a Refusal.
 */
#include "base/json.hpp"

#include <utility>
#include <vector>

namespace karvo::json {

namespace {

// Builds the value from the reader's events. Every step is constant work (a key lookup is
// logarithmic in the object's size), so the whole read is linear in the text; the callback reader
// of the library rescans the parent container at every object's end, which is quadratic in the
// number of siblings.
class Builder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    explicit Builder(const Limits& limits) : limits_(limits) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
    bool string(string_t& v) { return put(Value(std::move(v))); }
    // Refused as a syntax fault; returning false ends the parse.
    bool binary(binary_t&) { return refuse(Fault::syntax, "binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Value::value_t::object); }
    bool start_array(std::size_t) { return open(Value::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // try_emplace inserts an empty member on first sight, so a repeat within this object finds it
    // taken; the same key in a sibling object is another map and passes.
    bool key(string_t& k)
    {
        auto& members = open_.back()->get_ref<Value::object_t&>();
        auto [it, fresh] = members.try_emplace(k);
        if (!fresh) return refuse(Fault::duplicate_key, "duplicate field `" + k + "`");
        slot_ = &it->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        std::string what = e.what();
        // The library prefixes its messages with "[json.exception.parse_error.101] ".
        if (auto pos = what.find("] "); pos != std::string::npos && what.starts_with("[json."))
            what = what.substr(pos + 2);
        return refuse(Fault::syntax, std::move(what));
    }

    Value root;
    std::optional<Refusal> refusal;

private:
    bool refuse(Fault f, std::string message)
    {
        // Keeps the first refusal and drops later ones; returning false makes the library stop the
        // parse.
        if (!refusal) refusal = Refusal{f, std::move(message)};
        return false;
    }

    // Places one value where the document is at: the root, the next element of an array, or the
    // member whose key came last.
    bool place(Value v, Value** where)
    {
        // The count rises before the check, so with max_values 65536 the 65537th value is refused,
        // containers included.
        if (++values_ > limits_.max_values)
            return refuse(Fault::too_many_values,
                          "JSON document holds more than " + std::to_string(limits_.max_values) + " values");
        if (open_.empty()) {
            root = std::move(v);
            *where = &root;
            return true;
        }
        Value* parent = open_.back();
        if (parent->is_array()) {
            // The cap applies only to direct items of an outermost array: with max_top_items 100
            // the 101st is refused, while items of nested arrays are not capped.
            if (open_.size() == 1 && parent->size() >= limits_.max_top_items)
                return refuse(Fault::too_many_top_items,
                              "the outermost array holds more than " + std::to_string(limits_.max_top_items) + " items");
            auto& items = parent->get_ref<Value::array_t&>();
            // The pointer is taken after the push, so it names the stored element; further pushes
            // here happen only once that element is closed or was a scalar.
            items.push_back(std::move(v));
            *where = &items.back();
            return true;
        }
        *slot_ = std::move(v);
        *where = slot_;
        return true;
    }

    bool put(Value v)
    {
        Value* where = nullptr;
        return place(std::move(v), &where);
    }

    bool open(Value::value_t type)
    {
        // With max_depth 64, sixty-four nested containers are accepted and opening the sixty-fifth
        // is refused.
        if (open_.size() >= limits_.max_depth)
            return refuse(Fault::too_deep, "JSON nested more than " + std::to_string(limits_.max_depth) + " levels deep");
        Value* where = nullptr;
        if (!place(Value(type), &where)) return false;
        open_.push_back(where);
        return true;
    }

    bool close()
    {
        open_.pop_back();
        return true;
    }

    const Limits& limits_;
    std::vector<Value*> open_;  // the containers being filled, outermost first
    Value* slot_ = nullptr;     // the member named by the last key
    std::size_t values_ = 0;
};

}  // namespace

std::variant<Value, Refusal> parse_bounded(std::string_view text, const Limits& limits)
{
    Builder b(limits);
    try {
        // Success needs both a true result from sax_parse and no recorded refusal.
        if (Value::sax_parse(text.begin(), text.end(), &b) && !b.refusal) return std::move(b.root);
    } catch (const Value::exception& e) {
        // Any library exception becomes a syntax refusal carrying its text unchanged.
        return Refusal{Fault::syntax, e.what()};
    }
    if (b.refusal) return std::move(*b.refusal);
    return Refusal{Fault::syntax, "invalid JSON"};
}

Result<Value> parse_strict(std::string_view text, const Limits& limits)
{
    auto parsed = parse_bounded(text, limits);
    // The fault kind is dropped; only the message reaches the error.
    if (auto* refusal = std::get_if<Refusal>(&parsed)) return Error::msg(std::move(refusal->message));
    return std::move(std::get<Value>(parsed));
}

std::string type_name(const Value& v)
{
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    case Value::value_t::number_float: return "a number";
    case Value::value_t::object: return "an object";
    case Value::value_t::array: return "an array";
    default: return "a value";
    }
}

namespace {

Error wrong_type(std::string_view key, const Value& got, std::string_view expected)
{
    return Error::msg("invalid type for field `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
                 type_name(got));
}

Error missing(std::string_view key) { return Error::msg("missing field `" + std::string(key) + "`"); }

}  // namespace

Result<Fields> Fields::of(const Value& v, std::string_view what)
{
    if (!v.is_object()) return Error::msg("invalid type: " + type_name(v) + ", expected " + std::string(what));
    return Fields(v);
}

const Value* Fields::find(std::string_view key) const
{
    auto it = obj_->find(key);
    return it == obj_->end() ? nullptr : &*it;
}

bool Fields::has(std::string_view key) const { return find(key) != nullptr; }

Result<std::string> Fields::string(std::string_view key) const
{
    const Value* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return wrong_type(key, *v, "a string");
    return v->get<std::string>();
}

Result<std::optional<std::string>> Fields::opt_string(std::string_view key) const
{
    const Value* v = find(key);
    // A field present as null counts the same as a missing one.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return wrong_type(key, *v, "a string or null");
    return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> Fields::boolean(std::string_view key) const
{
    const Value* v = find(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return wrong_type(key, *v, "a boolean");
    return v->get<bool>();
}

Result<bool> Fields::boolean_or(std::string_view key, bool fallback) const
{
    // Only absence takes the fallback; a present null still fails as a wrong type.
    if (!has(key)) return fallback;
    return boolean(key);
}

Result<std::uint64_t> Fields::unsigned_int(std::string_view key, std::uint64_t max) const
{
    const Value* v = find(key);
    if (!v) return missing(key);
    // Non-negative values the library stored as signed integers are accepted too; a negative value
    // or a float fails as a wrong type.
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
        auto n = v->get<std::uint64_t>();
        // For example, 300 with max 255 gives "invalid value for field `k`: 300 is larger than
        // 255".
        if (n > max)
            return Error::msg("invalid value for field `" + std::string(key) + "`: " + std::to_string(n) +
                         " is larger than " + std::to_string(max));
        return n;
    }
    return wrong_type(key, *v, "an unsigned integer");
}

Result<const Value*> Fields::any(std::string_view key) const
{
    const Value* v = find(key);
    if (!v) return missing(key);
    // The pointer refers into the object given to of, so it is valid only while that value lives.
    return v;
}

// Indent -1 gives the compact form, and the replace handler substitutes invalid UTF-8 bytes
// instead of throwing.
std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string dump(const Ordered& v) { return v.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

}  // namespace karvo::json
