// libFuzzer target for the bodies and authorization headers of karvo-server's device API, run
// against a real store (SQLite in memory). The first byte picks the call; nothing may crash and
// every answer is a known status.
#include "service.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto store = [] {
        auto s = karvo::server::open_sqlite(":memory:");
        if (!s || !(*s)->migrate()) std::abort();
        return std::move(*s);
    }();
    static karvo::server::Limits limits = [] {
        karvo::server::Limits l;
        l.starts_per_ip_per_minute = 1 << 30;
        return l;
    }();
    static karvo::server::Service service(*store, "https://karvo.test", limits);
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    karvo::server::Reply r;
    switch (data[0] % 4) {
    case 0: r = service.login_start(in, "10.0.0.1", 1000); break;
    case 1: r = service.login_poll(in, 1000); break;
    case 2: r = service.peers(in, 1000); break;
    default: r = service.logout(in, 1000); break;
    }
    switch (r.status) {
    case 200: case 204: case 400: case 401: case 429: case 503: break;
    default: __builtin_trap();
    }
    if (r.status == 200 && !r.json) __builtin_trap();
    return 0;
}
