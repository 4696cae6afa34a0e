// Certificates and keys for the TLS endpoints: ECDSA P-256 self-signed certificates in PEM,
// and SHA-256 fingerprints.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qb {

struct Certificate {
  std::string certPem;  // PEM "CERTIFICATE"
  std::string keyPem;   // PEM "EC PRIVATE KEY" (SEC 1)
  std::string der;      // the certificate's DER bytes
};

// A new ECDSA P-256 key and a self-signed certificate for it, valid from an hour ago to 20
// years ahead.
Result<Certificate> makeSelfSignedCertificate(std::string_view commonName);

// Checks that the PEM texts hold a certificate and its matching private key; der is that of the
// first certificate. Errors never quote the texts.
Result<Certificate> parseCertificate(std::string_view certPem, std::string_view keyPem);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace qb
