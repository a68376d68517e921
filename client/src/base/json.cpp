#include "base/json.hpp"

#include <set>
#include <vector>

namespace karvo::json {

namespace {

struct DuplicateKey {
    std::string key;
};

}  // namespace

Result<Value> parse_strict(std::string_view text)
{
    std::vector<std::set<std::string>> seen;
    auto on_event = [&](int /*depth*/, Value::parse_event_t event, Value& parsed) -> bool {
        switch (event) {
        case Value::parse_event_t::object_start:
            seen.emplace_back();
            break;
        case Value::parse_event_t::object_end:
            if (!seen.empty()) seen.pop_back();
            break;
        case Value::parse_event_t::key: {
            auto key = parsed.get<std::string>();
            if (!seen.empty() && !seen.back().insert(key).second) throw DuplicateKey{key};
            break;
        }
        default:
            break;
        }
        return true;
    };
    try {
        return Value::parse(text.begin(), text.end(), on_event);
    } catch (const DuplicateKey& d) {
        return Error::msg("duplicate field `" + d.key + "`");
    } catch (const Value::exception& e) {
        std::string what = e.what();
        // nlohmann prefixes its messages with "[json.exception.parse_error.101] "
        if (auto pos = what.find("] "); pos != std::string::npos && what.starts_with("[json."))
            what = what.substr(pos + 2);
        return Error::msg(what);
    }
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
    if (!has(key)) return fallback;
    return boolean(key);
}

Result<std::uint64_t> Fields::unsigned_int(std::string_view key, std::uint64_t max) const
{
    const Value* v = find(key);
    if (!v) return missing(key);
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
        auto n = v->get<std::uint64_t>();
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
    return v;
}

std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string dump(const Ordered& v) { return v.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

}  // namespace karvo::json
