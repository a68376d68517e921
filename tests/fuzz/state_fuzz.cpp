// libFuzzer target for the state files: "state.json" and "control.json" as read at start-up. What
// parses must write back and read back to the same record; nothing may crash; an error's text must
// be printable once escaped (it reaches the log).
#include "base/utf8.hpp"
#include "state/state.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto e = karvo::state::Enrollment::parse(bytes)) {
        auto again = karvo::state::Enrollment::parse(e->to_json());
        if (!again || !(*again == *e)) __builtin_trap();
    } else {
        auto text = karvo::utf8::printable(e.error().to_string());
        if (!karvo::utf8::valid(text)) __builtin_trap();
    }
    if (auto c = karvo::state::Control::parse(bytes)) {
        auto again = karvo::state::Control::parse(c->to_json());
        if (!again || again->port != c->port || again->token != c->token) __builtin_trap();
    }
    return 0;
}
