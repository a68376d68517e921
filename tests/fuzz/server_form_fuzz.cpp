// libFuzzer target for what karvo-server reads from browsers: form bodies, cookie headers and the
// page to go to after signing in. The input is split at the first two NUL bytes into a form body,
// a cookie header and a `next` value. Nothing may crash; a `next` that passes must be a local path.
#include "auth.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto a = in.find('\0');
    auto body = in.substr(0, a);
    auto rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
    auto b = rest.find('\0');
    auto cookies = rest.substr(0, b);
    auto next = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

    for (const char* name : {"csrf", "name", "password", "next", "action"}) (void)karvo::server::form_field(body, name);
    (void)karvo::server::url_decode(body);

    karvo::server::Request req;
    req.set(boost::beast::http::field::cookie, cookies);
    req.insert(boost::beast::http::field::cookie, body);
    for (const char* name : {"karvo_session", "__Host-karvo", "karvo_form"}) (void)karvo::server::cookie(req, name);

    auto to = karvo::server::safe_next(next);
    if (to.empty() || to[0] != '/' || (to.size() > 1 && (to[1] == '/' || to[1] == '\\'))) __builtin_trap();
    for (unsigned char c : to)
        if (c < 0x21 || c == 0x7f || c == '\\') __builtin_trap();
    return 0;
}
