// TLS 1.3 with raw public keys (RFC 7250): the device's Ed25519 key is its certificate.
#pragma once

#include "base/crypto.hpp"
#include "base/error.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::mesh::endpoint {

// The connection side of the certificate check. The session's pointer is an ngtcp2_crypto_conn_ref
// whose user_data is a TlsPeer.
class TlsPeer {
public:
    virtual ~TlsPeer() = default;
    // The peer presents `key` (GnuTLS checks its CertificateVerify with this key) and the handshake
    // selected `alpn`; false refuses the handshake.
    virtual bool accept_peer(const PublicKey& key, std::string_view alpn) = 0;
};

// Credentials of one endpoint, shared by all its sessions.
class TlsIdentity {
public:
    // `alpn`: the application protocols offered, most preferred first.
    static Result<std::unique_ptr<TlsIdentity>> create(const SecretKey& key, std::vector<std::string> alpn);
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    // A session for one QUIC connection. The caller owns it (gnutls_deinit).
    Result<gnutls_session_t> new_session(bool server, ngtcp2_crypto_conn_ref* ref) const;

private:
    TlsIdentity() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    std::vector<std::string> alpn_;
};

// DER SubjectPublicKeyInfo of an Ed25519 key, and back (only this exact encoding is accepted).
std::array<std::uint8_t, 44> spki_from_key(const PublicKey& key);
std::optional<PublicKey> key_from_spki(std::span<const std::uint8_t> der);

}  // namespace karvo::mesh::endpoint
