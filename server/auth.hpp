// Browser sign-in: argon2id passwords, sessions in the store, form tokens, cookies.
#pragma once

#include "http.hpp"
#include "store/store.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace karvo::server {

// argon2id (libsodium's interactive limits). Empty on failure (out of memory).
std::string hash_password(std::string_view password);
bool check_password(const std::string& hash, std::string_view password);

// After 5 failures in a row, each further one locks the account for 2^(n-5) seconds, at most 15 minutes.
std::int64_t lock_after_failures(std::int64_t failures, std::int64_t now);

inline constexpr std::int64_t session_lifetime_ms = 14LL * 24 * 3600 * 1000;
inline constexpr std::size_t min_password = 10;

// The value of one cookie of a request (the first of that name), if present.
std::optional<std::string> cookie(const Request& req, std::string_view name);

// The names and attributes of the cookies: over HTTPS the session cookie is "__Host-karvo"
// (Secure, HttpOnly, SameSite=Lax, Path=/); on a plain-HTTP loopback server, where browsers refuse
// "__Host-" and Secure, it is "karvo_session" with the same attributes but Secure.
struct CookieNames {
    bool secure;
    std::string session() const { return secure ? "__Host-karvo" : "karvo_session"; }
    std::string form() const { return secure ? "__Host-karvo-form" : "karvo_form"; }
    std::string set(const std::string& name, const std::string& value, std::int64_t max_age_s) const;
};

// A local path that is safe to redirect to after signing in; "/console" for anything else
// (other hosts, "//host", backslashes, control characters).
std::string safe_next(std::string_view next);

// application/x-www-form-urlencoded fields.
std::optional<std::string> form_field(std::string_view body, std::string_view name);
std::string url_decode(std::string_view s);
std::string url_encode(std::string_view s);

}  // namespace karvo::server
