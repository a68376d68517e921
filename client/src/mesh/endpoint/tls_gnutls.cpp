/*
 * Turns the device's Ed25519 key into GnuTLS credentials that present it as a raw public key, and
 * makes QUIC-ready GnuTLS sessions that use them. `create` loads the key pair into one credential
 * set, builds the shared priority cache and installs `verify_peer`, which GnuTLS calls in each
 * session when the peer's key arrives. `verify_peer` accepts only a single raw Ed25519 key in the
 * exact SPKI form. It passes that key and the negotiated ALPN to the `TlsPeer` reached through the
 * session pointer. So `new_session` must get a conn_ref whose user_data is a `TlsPeer`, or every
 * handshake is refused.
 */
#include "mesh/endpoint/tls.hpp"

#include "relay/tls.hpp"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

namespace karvo::mesh::endpoint {

namespace {

// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (32 bytes) }
constexpr std::array<std::uint8_t, 12> ed25519_spki_prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// TLS 1.3 only, without the middlebox-compatibility mode, and raw public keys as the only
// certificate type on both client and server side.
constexpr const char* priority_text =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

Error tls_error(int rv, std::string what) { return Error::msg(gnutls_strerror(rv)).context(std::move(what)); }

// Called by GnuTLS when the peer's certificate arrives, on either side.
int verify_peer(gnutls_session_t session)
{
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    // Returning -1 aborts the handshake; a session without its conn_ref or TlsPeer can never
    // verify.
    if (!ref || !ref->user_data) return -1;
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
    unsigned int n = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
    // Exactly one raw key is expected; an empty or longer chain is refused.
    if (!peers || n != 1) return -1;
    auto key = key_from_spki({peers[0].data, peers[0].size});
    if (!key) return -1;
    // ALPN is settled before any certificate is sent, so it is known here on both sides.
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return -1;
    std::string_view alpn(reinterpret_cast<const char*>(proto.data), proto.size);
    // 0 accepts the peer; the TlsPeer's refusal becomes -1 and ends the handshake.
    return static_cast<TlsPeer*>(ref->user_data)->accept_peer(*key, alpn) ? 0 : -1;
}

}  // namespace

// 12-byte fixed DER prefix followed by the 32 key bytes gives the 44-byte SPKI.
std::array<std::uint8_t, 44> spki_from_key(const PublicKey& key)
{
    std::array<std::uint8_t, 44> der{};
    std::copy(ed25519_spki_prefix.begin(), ed25519_spki_prefix.end(), der.begin());
    std::copy(key.bytes.begin(), key.bytes.end(), der.begin() + ed25519_spki_prefix.size());
    return der;
}

std::optional<PublicKey> key_from_spki(std::span<const std::uint8_t> der)
{
    // The size and every prefix byte must match, so any other algorithm or encoding of length 44
    // is still rejected.
    if (der.size() != 44 || !std::equal(ed25519_spki_prefix.begin(), ed25519_spki_prefix.end(), der.begin()))
        return std::nullopt;
    PublicKey k;
    std::copy(der.begin() + ed25519_spki_prefix.size(), der.end(), k.bytes.begin());
    return k;
}

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::create(const SecretKey& key, std::vector<std::string> alpn)
{
    KARVO_TRY(relay::tls_library_ready());
    // Built with `new` because the constructor is private; the unique_ptr makes the destructor
    // free `cred_` and `priority_` on every early return below.
    std::unique_ptr<TlsIdentity> id(new TlsIdentity());
    id->alpn_ = std::move(alpn);
    int rv = gnutls_certificate_allocate_credentials(&id->cred_);
    if (rv != 0) return tls_error(rv, "cannot allocate TLS credentials");

    gnutls_privkey_t priv = nullptr;
    rv = gnutls_privkey_init(&priv);
    if (rv != 0) return tls_error(rv, "cannot create the TLS key");
    auto pub = key.public_key();
    gnutls_datum_t x{const_cast<unsigned char*>(pub.bytes.data()), static_cast<unsigned>(pub.bytes.size())};
    gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), static_cast<unsigned>(key.seed().size())};
    // Ed25519 has only an x coordinate, so y is null; the seed serves as the private part.
    rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
    if (rv != 0) {
        gnutls_privkey_deinit(priv);
        return tls_error(rv, "cannot import the device key");
    }

    gnutls_pcert_st pcert;
    auto der = spki_from_key(pub);
    gnutls_datum_t spki{der.data(), static_cast<unsigned>(der.size())};
    // The certificate is the SPKI of the same public key, so it matches the private key just
    // imported.
    rv = gnutls_pcert_import_rawpk_raw(&pcert, &spki, GNUTLS_X509_FMT_DER, 0, 0);
    if (rv != 0) {
        gnutls_privkey_deinit(priv);
        return tls_error(rv, "cannot make the raw public key certificate");
    }
    // From here the credentials own the key and the certificate.
    rv = gnutls_certificate_set_key(id->cred_, nullptr, 0, &pcert, 1, priv);
    if (rv != 0) {
        // The credentials did not take ownership on failure, so both are freed here.
        gnutls_pcert_deinit(&pcert);
        gnutls_privkey_deinit(priv);
        return tls_error(rv, "cannot install the device key");
    }
    // Applies to every session made from these credentials, server and client alike.
    gnutls_certificate_set_verify_function(id->cred_, verify_peer);

    const char* err = nullptr;
    rv = gnutls_priority_init(&id->priority_, priority_text, &err);
    // On failure the partly built identity is destroyed, freeing the credentials already set up.
    if (rv != 0) return tls_error(rv, "cannot set the TLS priorities");
    return id;
}

TlsIdentity::~TlsIdentity()
{
    if (priority_) gnutls_priority_deinit(priority_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<gnutls_session_t> TlsIdentity::new_session(bool server, ngtcp2_crypto_conn_ref* ref) const
{
    gnutls_session_t s = nullptr;
    // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to expect one.
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
    int rv = gnutls_init(&s, flags);
    if (rv != 0) return tls_error(rv, "cannot create a TLS session");
    // `rv` is captured by reference, so each failure reports the code of the call that just
    // failed, and the session is freed first.
    auto fail = [&](std::string what) {
        gnutls_deinit(s);
        return tls_error(rv, std::move(what));
    };
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
    if (rv != 0) return fail("cannot prepare the TLS session for QUIC");
    rv = gnutls_priority_set(s, priority_);
    if (rv != 0) return fail("cannot set the TLS priorities");
    rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
    if (rv != 0) return fail("cannot set the TLS credentials");
    // Requiring the client's key lets `verify_peer` run on the server side too.
    if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> protos;
    for (auto& p : alpn_)
        protos.push_back(
            {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    // The acceptor picks by its own order: the newest protocol both sides speak.
    unsigned alpn_flags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), alpn_flags);
    if (rv != 0) return fail("cannot set the application protocol");
    // The pointer `verify_peer` reads back; it must outlive the session.
    gnutls_session_set_ptr(s, ref);
    return s;
}

}  // namespace karvo::mesh::endpoint
