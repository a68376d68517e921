/*
 * Browser sign-in helpers: libsodium hashes and verifies passwords, a failure count becomes a lock
 * deadline in milliseconds, and small parsers pull cookies, urlencoded form fields and redirect
 * targets out of raw request text. No state is shared; every function works only on its arguments.
 */
#include "auth.hpp"

#include "base/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace karvo::server {

std::string hash_password(std::string_view password)
{
    crypto_init();
    char out[crypto_pwhash_STRBYTES];
    // libsodium writes a NUL-terminated string that carries its own salt and limits, so
    // check_password needs nothing else to verify against it.
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return out;
}

bool check_password(const std::string& hash, std::string_view password)
{
    // The length is bounded by the library's string buffer before the hash is read as a C string;
    // an empty hash never matches.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    crypto_init();
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::int64_t lock_after_failures(std::int64_t failures, std::int64_t now)
{
    if (failures < 5) return 0;
    // Examples: 5 failures lock for 1 s, 9 for 16 s, 14 for 512 s; from 15 on the lock is 900 s
    // without shifting any further.
    std::int64_t secs = failures - 5 >= 10 ? 900 : std::min<std::int64_t>(900, std::int64_t{1} << (failures - 5));
    return now + secs * 1000;
}

std::optional<std::string> cookie(const Request& req, std::string_view name)
{
    // Searches Cookie headers from the first one onward while they are still named Cookie; pieces
    // without '=' are skipped, only leading spaces are trimmed, and the first matching name wins.
    for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
        std::string_view v(it->value().data(), it->value().size());
        while (!v.empty()) {
            auto semi = v.find(';');
            auto part = v.substr(0, semi);
            v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            auto eq = part.find('=');
            if (eq == std::string_view::npos) continue;
            if (part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
        }
    }
    return std::nullopt;
}

std::string CookieNames::set(const std::string& name, const std::string& value, std::int64_t max_age_s) const
{
    std::string c = name + "=" + value + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(max_age_s);
    if (secure) c += "; Secure";
    return c;
}

std::string safe_next(std::string_view next)
{
    // "/devices?x=1" is kept; "//evil", "/\host", a path with a space, or anything over 300
    // characters gives "/console".
    if (next.size() < 1 || next.size() > 300 || next.front() != '/') return "/console";
    if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/console";
    for (unsigned char c : next)
        if (c < 0x21 || c == 0x7f || c == '\\') return "/console";
    return std::string(next);
}

namespace {

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string url_decode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else out += s[i];
    }
    return out;
}

std::string url_encode(std::string_view s)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // '/' is left unescaped so paths stay readable; "a b" becomes "a%20b", never '+'.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') out += static_cast<char>(c);
        else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<std::string> form_field(std::string_view body, std::string_view name)
{
    while (!body.empty()) {
        auto amp = body.find('&');
        auto part = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        auto eq = part.find('=');
        auto key = url_decode(part.substr(0, eq));
        // Keys are compared after decoding, the first match wins, and a field without '=' yields
        // an empty string.
        if (key == name) return url_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace karvo::server
