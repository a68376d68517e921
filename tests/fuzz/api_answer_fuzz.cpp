// libFuzzer target for the readers of the coordination server's answers (sign-in start, sign-in
// poll, peer list): each either reads a record or fails with a message; nothing may crash.
#include "api/api.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    for (bool failed : {karvo::api::read_login_started(body).has_error(), karvo::api::read_login_polled(body).has_error(),
                        karvo::api::read_peers(body).has_error()})
        (void)failed;
    return 0;
}
