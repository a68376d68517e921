// libFuzzer target for the clip message decoder: whatever decodes must encode and decode back to
// the same message; nothing may crash.
#include "mesh/clip_msg.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto msg = karvo::mesh::decode(bytes);
    if (msg) {
        auto again = karvo::mesh::decode(karvo::mesh::encode(*msg));
        if (!again || !(*again == *msg)) __builtin_trap();
    }
    return 0;
}
