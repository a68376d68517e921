// How the relay proves who it is: either a self-signed certificate whose key is the relay's Ed25519
// identity (devices pin that key in the relay address), or a certificate and key from files, issued
// for the relay's host name by an authority the devices trust.
#pragma once

#include "base/crypto.hpp"
#include "base/error.hpp"

#include <gnutls/gnutls.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace karvo::relay {

class Credentials {
public:
    // A certificate made now, signed by `key` itself; the pinned relay address names `key`.
    static Result<std::shared_ptr<Credentials>> self_signed(const SecretKey& key);
    // A certificate chain and its key, PEM files.
    static Result<std::shared_ptr<Credentials>> from_files(const std::filesystem::path& cert,
                                                          const std::filesystem::path& key);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    // A server session with these credentials; the caller owns it.
    Result<gnutls_session_t> new_session() const;

    // The key devices pin, when the relay uses its own Ed25519 identity.
    const std::optional<PublicKey>& pinned() const { return pinned_; }

private:
    Credentials() = default;
    Result<void> finish();
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    std::optional<PublicKey> pinned_;
};

}  // namespace karvo::relay
