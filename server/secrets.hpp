// Secrets the server hands out (poll secrets, device tokens, sign-in link ids, session ids,
// invites): 256-bit random values written as 64 lower-case hex digits. The server keeps only their
// SHA-256 hashes, so a copy of the database gives nobody a working credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace karvo::server {

// A fresh secret: 32 random bytes as 64 hex digits.
std::string new_secret();

// Whether a text has the shape of a secret (64 lower-case hex digits); anything else is never looked up.
bool is_secret(std::string_view text);

// The stored form: SHA-256 of the text, as 64 hex digits.
std::string hash_secret(std::string_view secret);

// A device token between approval and collection is kept wrapped under a key that only the polling
// device knows (its poll secret): wrap and unwrap are the same XOR with a keyed BLAKE2b pad.
// Both texts are secrets (64 hex digits); the result is one too. nullopt for malformed input.
std::optional<std::string> wrap_token(std::string_view token, std::string_view poll_secret);
inline std::optional<std::string> unwrap_token(std::string_view wrapped, std::string_view poll_secret)
{
    return wrap_token(wrapped, poll_secret);
}

// A short, readable fingerprint of a device's public key (64 hex digits): "SHA256:" and the first
// 16 bytes of its hash in groups of four hex digits.
std::string key_fingerprint(std::string_view pubkey_hex);

}  // namespace karvo::server
