/*
 * Wraps libsodium for random bytes, constant-time comparison and Ed25519 keys, with crypto_init
 * reached directly or through random_bytes before the library is used. A SecretKey stores only its
 * seed and the derived public key, so the 64-byte libsodium secret key is rebuilt whenever it is
 * needed and wiped straight after.
 */
#include "base/crypto.hpp"

#include "base/hex.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace karvo {

void crypto_init()
{
    static std::once_flag once;
    // call_once makes concurrent first callers wait until the single sodium_init has finished.
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();
    });
}

void random_bytes(std::span<std::uint8_t> out)
{
    crypto_init();
    randombytes_buf(out.data(), out.size());
}

std::string random_hex(std::size_t bytes)
{
    std::vector<std::uint8_t> buf(bytes);
    random_bytes(buf);
    return hex::encode(buf);
}

bool equal_constant_time(std::string_view a, std::string_view b)
{
    crypto_init();
    if (a.size() != b.size()) return false;
    // Two empty strings compare equal without reaching sodium_memcmp.
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string PublicKey::to_hex() const { return hex::encode(bytes); }

SecretKey SecretKey::generate()
{
    std::array<std::uint8_t, 32> seed{};
    random_bytes(seed);
    return from_seed(seed);
}

SecretKey SecretKey::from_seed(const std::array<std::uint8_t, 32>& seed)
{
    crypto_init();
    SecretKey k;
    k.seed_ = seed;
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(k.public_.bytes.data(), sk.data(), seed.data());
    // Only the public half is kept; the expanded secret key is wiped before returning.
    sodium_memzero(sk.data(), sk.size());
    return k;
}

std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const
{
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    std::array<std::uint8_t, 32> pk{};
    // The full secret key is derived again from the seed for each signature.
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    sodium_memzero(sk.data(), sk.size());
    return sig;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> signature)
{
    crypto_init();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes.data()) == 0;
}

}  // namespace karvo
