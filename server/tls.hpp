// TLS for the server: a certificate chain and key from files (reloadable), or a self-signed
// certificate the server makes for itself, which devices pin by the SHA-256 of its public key:
// "https://host:port#<64 hex digits>".
#pragma once

#include "base/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace karvo::server {

// A server context (TLS 1.2 and 1.3) with the chain and key of two PEM files.
Result<std::shared_ptr<boost::asio::ssl::context>> load_tls(const std::string& cert_file, const std::string& key_file);

// SHA-256 of the DER SubjectPublicKeyInfo of the first certificate in a PEM file, as 64 hex digits.
Result<std::string> spki_sha256(const std::string& cert_file);

// Makes a self-signed P-256 certificate for `host` (a name or an address) valid for 20 years, when
// the files are not there yet; the key file is readable by its owner only.
Result<void> ensure_self_signed(const std::string& cert_file, const std::string& key_file, const std::string& host);

}  // namespace karvo::server
