/*
 * Sets up the server's TLS with OpenSSL through Boost.Asio. load_tls builds a server context from
 * a PEM chain and key and checks that they match. spki_sha256 hashes the DER public key of a PEM
 * certificate. ensure_self_signed writes a new P-256 key and a self-signed certificate when a file
 * is missing, which gives the other two functions something to read when no certificate was
 * supplied.
 */
#include "tls.hpp"

#include "base/hex.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <sys/stat.h>

namespace karvo::server {

namespace ssl = boost::asio::ssl;

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

Result<std::shared_ptr<ssl::context>> load_tls(const std::string& cert_file, const std::string& key_file)
{
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    // Only TLS 1.2 and later stay enabled, because SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched
    // off.
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                     ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(cert_file, ec);
    if (ec) return Error::msg("cannot load the certificate " + cert_file + ": " + ec.message());
    ctx->use_private_key_file(key_file, ssl::context::pem, ec);
    if (ec) return Error::msg("cannot load the key " + key_file + ": " + ec.message());
    // Loading a key does not prove that it pairs with the chain's leaf certificate, so a mismatch
    // is caught here at startup rather than in every handshake.
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return Error::msg("the key " + key_file + " does not belong to the certificate " + cert_file);
    return ctx;
}

Result<std::string> spki_sha256(const std::string& cert_file)
{
    File f(std::fopen(cert_file.c_str(), "rb"));
    if (!f) return Error::msg("cannot read " + cert_file);
    // PEM_read_X509 takes only the first certificate in the file, which is the leaf of a chain.
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return Error::msg(cert_file + " holds no PEM certificate");
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the DER buffer itself, so the buffer is freed
    // with OPENSSL_free after hashing.
    int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
    if (len <= 0) return Error::msg("cannot encode the public key of " + cert_file);
    std::array<std::uint8_t, 32> digest{};
    unsigned int n = 0;
    EVP_Digest(der, static_cast<std::size_t>(len), digest.data(), &n, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return hex::encode(digest);
}

Result<void> ensure_self_signed(const std::string& cert_file, const std::string& key_file, const std::string& host)
{
    namespace fs = std::filesystem;
    // Both files must exist for this to skip. If either one is missing, both are written anew and
    // the one already there is replaced.
    if (fs::exists(cert_file) && fs::exists(key_file)) return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return Error::msg("cannot make a key pair");
    X509_set_version(cert.get(), 2);
    std::array<unsigned char, 16> serial{};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return Error::msg("no randomness");
    // Clearing the top bit keeps the 128-bit serial positive, since ASN.1 integers are signed.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr), BN_free);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Starting the validity an hour back lets clients whose clocks run slightly behind accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    auto* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    std::string san = (ec ? "DNS:" : "IP:") + host;
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (auto* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Error::msg("cannot sign the certificate");

    // With umask 077 the key file is created readable by its owner only. The old mask is restored
    // right away so that the certificate file is not affected.
    auto old = ::umask(077);
    File kf(std::fopen(key_file.c_str(), "wb"));
    ::umask(old);
    if (!kf || PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return Error::msg("cannot write " + key_file);
    File cf(std::fopen(cert_file.c_str(), "wb"));
    if (!cf || PEM_write_X509(cf.get(), cert.get()) != 1) return Error::msg("cannot write " + cert_file);
    return {};
}

}  // namespace karvo::server
