/*
 * Builds the relay's TLS server credentials with GnuTLS and hands out server sessions made from
 * them. Either factory allocates the certificate credentials and fills them: one with a freshly
 * signed self-signed Ed25519 certificate, the other with a PEM chain and key read from files. Both
 * then call finish() to parse the priority string, which new_session() needs. An early return from
 * a factory drops the half-built object, and its destructor releases whatever handles were already
 * set. Only self_signed() records a pinned key, so pinned() stays empty for file-based
 * credentials.
 */
#include "relay/identity.hpp"

#include "relay/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <ctime>

namespace karvo::relay {

namespace {

// Frees what GnuTLS handed out unless ownership moved on.
struct X509Parts {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    // Frees the certificate before the key it was built on; a null handle means that step was
    // never reached or its init failed.
    ~X509Parts()
    {
        if (crt) gnutls_x509_crt_deinit(crt);
        if (key) gnutls_x509_privkey_deinit(key);
    }
};

}  // namespace

Result<std::shared_ptr<Credentials>> Credentials::self_signed(const SecretKey& key)
{
    // The constructor is private, so std::make_shared cannot call it; the object is created with
    // new and adopted by the shared_ptr.
    std::shared_ptr<Credentials> c(new Credentials());
    int rv = gnutls_certificate_allocate_credentials(&c->cred_);
    if (rv != 0) return tls_error(rv, "cannot allocate TLS credentials");

    X509Parts p;
    auto pub = key.public_key();
    // For an Ed25519 key, GnuTLS takes the public point as x, no y, and the seed as the private
    // part k.
    gnutls_datum_t x{const_cast<unsigned char*>(pub.bytes.data()), static_cast<unsigned>(pub.bytes.size())};
    gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), static_cast<unsigned>(key.seed().size())};
    if ((rv = gnutls_x509_privkey_init(&p.key)) != 0 ||
        (rv = gnutls_x509_privkey_import_ecc_raw(p.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) != 0)
        return tls_error(rv, "cannot import the relay key");

    if ((rv = gnutls_x509_crt_init(&p.crt)) != 0) return tls_error(rv, "cannot create the certificate");
    std::time_t now = std::time(nullptr);
    std::uint8_t serial[16];
    random_bytes(serial);
    serial[0] &= 0x7F;  // a positive number
    const char cn[] = "karvo-relay";
    // The certificate is valid from a day before now, so a device whose clock runs behind still
    // accepts it, and for ten years after. Basic constraints 0 with no path length mark it as not
    // a CA, and it may only sign. GNUTLS_DIG_UNKNOWN lets GnuTLS choose the digest, since Ed25519
    // signs without a separate hash.
    if ((rv = gnutls_x509_crt_set_version(p.crt, 3)) != 0 ||
        (rv = gnutls_x509_crt_set_serial(p.crt, serial, sizeof serial)) != 0 ||
        (rv = gnutls_x509_crt_set_activation_time(p.crt, now - 24 * 3600)) != 0 ||
        (rv = gnutls_x509_crt_set_expiration_time(p.crt, now + 10L * 365 * 24 * 3600)) != 0 ||
        (rv = gnutls_x509_crt_set_dn_by_oid(p.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1)) != 0 ||
        (rv = gnutls_x509_crt_set_key(p.crt, p.key)) != 0 ||
        (rv = gnutls_x509_crt_set_basic_constraints(p.crt, 0, -1)) != 0 ||
        (rv = gnutls_x509_crt_set_key_usage(p.crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) != 0 ||
        (rv = gnutls_x509_crt_sign2(p.crt, p.crt, p.key, GNUTLS_DIG_UNKNOWN, 0)) != 0)
        return tls_error(rv, "cannot make the relay's certificate");
    // Installs a chain of one certificate together with the key that signed it.
    if ((rv = gnutls_certificate_set_x509_key(c->cred_, &p.crt, 1, p.key)) != 0)
        return tls_error(rv, "cannot install the relay's certificate");
    // Set only here, so the relay address printed by main carries a key only for self-signed
    // credentials.
    c->pinned_ = pub;
    KARVO_TRY(c->finish());
    return c;
}

Result<std::shared_ptr<Credentials>> Credentials::from_files(const std::filesystem::path& cert,
                                                             const std::filesystem::path& key)
{
    std::shared_ptr<Credentials> c(new Credentials());
    int rv = gnutls_certificate_allocate_credentials(&c->cred_);
    if (rv != 0) return tls_error(rv, "cannot allocate TLS credentials");
    // Only negative return values count as errors from this call.
    rv = gnutls_certificate_set_x509_key_file(c->cred_, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return tls_error(rv, "cannot load the certificate " + cert.string() + " with the key " + key.string());
    KARVO_TRY(c->finish());
    return c;
}

Result<void> Credentials::finish()
{
    const char* err = nullptr;
    int rv = gnutls_priority_init(&priority_, tls_priorities, &err);
    if (rv != 0) return tls_error(rv, "cannot set the TLS priorities");
    return {};
}

Credentials::~Credentials()
{
    // Either handle may still be null when a factory failed before setting it.
    if (priority_) gnutls_priority_deinit(priority_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<gnutls_session_t> Credentials::new_session() const
{
    gnutls_session_t s = nullptr;
    // No session tickets: devices keep one long link, and nothing but our own frames flows from here.
    int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_TICKETS);
    if (rv != 0) return tls_error(rv, "cannot create a TLS session");
    auto alpn = link_alpn();
    // link_alpn() is the one protocol offered; with GNUTLS_ALPN_MANDATORY, a handshake whose
    // client proposes no matching protocol fails.
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), static_cast<unsigned>(alpn.size())};
    if ((rv = gnutls_priority_set(s, priority_)) != 0 || (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_)) != 0 ||
        (rv = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0) {
        // The session is freed on failure, so the caller never receives one that is half set up.
        gnutls_deinit(s);
        return tls_error(rv, "cannot prepare a TLS session");
    }
    // The server does not ask devices for a client certificate.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
    return s;
}

}  // namespace karvo::relay
