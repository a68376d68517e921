// Randomness and device keys (libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace karvo {

// Calls sodium_init once per process; aborts if the library cannot start.
void crypto_init();

// `bytes` random bytes from the operating system's CSPRNG, as 2*bytes lower-case hex digits.
std::string random_hex(std::size_t bytes);

void random_bytes(std::span<std::uint8_t> out);

// Constant-time comparison of two byte strings (false when the lengths differ).
bool equal_constant_time(std::string_view a, std::string_view b);

struct PublicKey {
    std::array<std::uint8_t, 32> bytes{};
    std::string to_hex() const;
    friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
};

// An Ed25519 secret key, kept as its 32-byte seed.
class SecretKey {
public:
    static SecretKey generate();
    static SecretKey from_seed(const std::array<std::uint8_t, 32>& seed);

    const std::array<std::uint8_t, 32>& seed() const { return seed_; }
    PublicKey public_key() const { return public_; }
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

private:
    std::array<std::uint8_t, 32> seed_{};
    PublicKey public_{};
};

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> signature);

}  // namespace karvo
