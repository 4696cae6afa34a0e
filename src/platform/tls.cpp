/*
 * Makes and reads certificates through OpenSSL and hands them out as plain PEM and DER strings, so
 * callers hold no OpenSSL objects. Making one generates a key, fills in an X.509 structure and
 * signs it last, because the signature covers the other fields; reading one loads both PEM texts
 * and checks that the key belongs to the certificate. Smart pointers free the OpenSSL objects on
 * early returns. OpenSSL queues its errors per thread, so the failure paths empty that queue after
 * using or discarding what it holds.
 */
#include "platform/tls.h"

#include <ctime>
#include <memory>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qb {

namespace {

// The free function is a template argument, so no function pointer has to be stored beside each
// object.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The OpenSSL error queue's first entry; the queue is emptied so that it cannot leak into a
// later call's message.
Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errorf("{}: {}", what, buf);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out while the BIO is alive.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> derOf(X509* x) {
  // With a null output, i2d_X509 only returns the length. The second call writes the bytes and
  // advances the pointer it is given, hence the separate p.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return fail(opensslError("encoding the certificate"));
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  return der;
}

// The BIO reads text in place without copying it, so text must outlive the BIO.
Bio memoryOf(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An hour before now to the same moment 20 calendar years ahead (29 February becomes 1 March
// in a year without it).
bool setValidity(X509* x, std::time_t now) {
  std::tm until{};
  if (gmtime_r(&now, &until) == nullptr) return false;
  // timegm reads the changed fields as UTC, matching gmtime_r; mktime would apply the local zone.
  until.tm_year += 20;
  return X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &now) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(x), timegm(&until)) != nullptr;
}

// Key usage: digital signature (critical, as is usual); extended key usage: server
// authentication.
bool addUsage(X509* x) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // x is both issuer and subject, as the certificate is self-signed.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    int added = X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so ext is freed whether or not adding it worked.
    X509_EXTENSION_free(ext);
    if (added != 1) return false;
  }
  return true;
}

}  // namespace

Result<Certificate> makeSelfSignedCertificate(std::string_view commonName) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(opensslError("making a P-256 key"));
  Cert x(X509_new());
  Bignum serial(BN_new());
  // The encoded version counts from zero: 2 means X.509 v3, which extensions require.
  if (!x || !serial || X509_set_version(x.get(), 2) != 1 ||
      // Uniform in [0, 2^62).
      BN_rand(serial.get(), 62, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr ||
      !setValidity(x.get(), std::time(nullptr))) {
    return fail(opensslError("making a certificate"));
  }
  // name belongs to x and is not freed here. The issuer is set as a copy of it, so the CN entry
  // must be added first.
  X509_NAME* name = X509_get_subject_name(x.get());
  // The length -1 below makes OpenSSL look for a terminating null, which a string_view need not
  // have.
  std::string cn(commonName);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key.get()) != 1 ||
      !addUsage(x.get()) || X509_sign(x.get(), key.get(), EVP_sha256()) == 0) {
    return fail(opensslError("making a certificate"));
  }

  Certificate out;
  Bio certBio(BIO_new(BIO_s_mem()));
  Bio keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), x.get()) != 1 ||
      // The traditional form of an EC key is SEC 1: "EC PRIVATE KEY".
      PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return fail(opensslError("encoding the certificate"));
  }
  out.certPem = bioText(certBio.get());
  out.keyPem = bioText(keyBio.get());
  auto der = derOf(x.get());
  if (!der) return fail(der.error());
  out.der = std::move(*der);
  return out;
}

Result<Certificate> parseCertificate(std::string_view certPem, std::string_view keyPem) {
  Bio certBio = memoryOf(certPem);
  Bio keyBio = memoryOf(keyPem);
  if (!certBio || !keyBio) return fail(opensslError("reading the certificate"));
  Cert x(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!x) return fail(Error("no PEM certificate found"));
  // No password callback: an encrypted key is refused rather than prompted for.
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")));
  ERR_clear_error();
  if (!key) return fail(Error("no PEM private key found"));
  if (X509_check_private_key(x.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail(Error("the private key does not match the certificate"));
  }
  auto der = derOf(x.get());
  if (!der) return fail(der.error());
  // The PEM texts are kept as given, including whatever follows the first certificate.
  return Certificate{std::string(certPem), std::string(keyPem), std::move(*der)};
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Sets n to the digest's real length, 32 bytes for SHA-256, so the loop below yields 64 digits.
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace qb
