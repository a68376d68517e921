// Small pure helpers of the daemon.
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "daemon/daemon.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>

namespace karvo::daemon {

std::uint64_t now_ms()
{
    // Wall time from system_clock, unlike Clock's steady clock; a time before the epoch gives 0
    // instead of wrapping around.
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string clock(std::uint64_t ms)
{
    // The day part is dropped and seconds are cut off: 3,723,000 ms gives hours 1 and minutes 2,
    // so "01:02 UTC".
    auto hours = (ms / 3600000) % 24, minutes = (ms / 60000) % 60;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u UTC", static_cast<unsigned>(hours), static_cast<unsigned>(minutes));
    return buf;
}

std::string new_clip_id() { return random_hex(12); }

std::string check_server_address(std::string_view address)
{
    auto bad = [&](std::string_view why) { return "invalid server address " + debug_quoted(address) + ": " + std::string(why); };
    auto lower = [](std::string_view text) {
        std::string out(text);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    std::string_view rest;
    for (std::string_view scheme : {"https://", "http://"})
        if (address.size() > scheme.size() && lower(address.substr(0, scheme.size())) == scheme) rest = address.substr(scheme.size());
    if (rest.empty()) return bad("use an https:// (or http://) address");
    // Checks the whole address, scheme included, because a space or a control byte anywhere is
    // refused.
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7f) return bad("it contains spaces or control characters");
    if (address.size() > 2048) return bad("it is too long");
    auto host_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, host_end);
    if (authority.find('@') != std::string_view::npos) return bad("user names and passwords do not belong in it");
    if (authority.empty() || authority.front() == ':') return bad("it names no host");
    return {};
}

std::optional<PublicKey> parse_key(std::string_view text)
{
    // Only 64 hex digits decode to the 32 bytes that are required.
    auto bytes = hex::decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    crypto_init();
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    // A string of valid hex is still refused unless libsodium reports it as a valid Ed25519 point.
    if (crypto_core_ed25519_is_valid_point(key.bytes.data()) != 1) return std::nullopt;
    return key;
}

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

}  // namespace karvo::daemon
