/*
 * Creates, checks, hashes and wraps the 64-hex-digit secrets. hash_secret gives the stored form.
 * wrap_token XORs a token with a pad derived from the poll secret, so the same call both wraps and
 * unwraps.
 */
#include "secrets.hpp"

#include "base/crypto.hpp"
#include "base/hex.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace karvo::server {

std::string new_secret() { return random_hex(32); }

bool is_secret(std::string_view text)
{
    // Only lower-case hex passes. Upper-case forms of a valid secret are refused, which keeps one
    // spelling per hash.
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {

// This assumes lower-case hex already checked by is_secret. Other characters would give
// meaningless values.
int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

std::string hash_secret(std::string_view secret)
{
    crypto_init();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    return hex::encode(out);
}

std::optional<std::string> wrap_token(std::string_view token, std::string_view poll_secret)
{
    if (!is_secret(token) || !is_secret(poll_secret)) return std::nullopt;
    crypto_init();
    static constexpr std::string_view label = "karvo-server token wrap v1";
    std::array<std::uint8_t, 32> pad{};
    // This is keyed BLAKE2b over a fixed label, keyed with the 64 characters of the poll secret.
    // The same poll secret always yields the same 32-byte pad.
    crypto_generichash(pad.data(), pad.size(), reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                       reinterpret_cast<const unsigned char*>(poll_secret.data()), poll_secret.size());
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>(((nibble(token[2 * i]) << 4) | nibble(token[2 * i + 1])) ^ pad[i]);
    sodium_memzero(pad.data(), pad.size());
    return hex::encode(out);
}

std::string key_fingerprint(std::string_view pubkey_hex)
{
    auto h = hash_secret(pubkey_hex);
    std::string out = "SHA256:";
    // i steps 0, 4, …, 28, so eight groups of four digits are taken: the first 32 hex digits,
    // which is 16 bytes.
    for (std::size_t i = 0; i < 32; i += 4) {
        if (i) out += ':';
        out += h.substr(i, 4);
    }
    return out;
}

}  // namespace karvo::server
