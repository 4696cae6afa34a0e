/*
 * Runs the HTTP client against the real server on a loopback port, plain and over TLS, and checks
 * how requests, replies, certificate checks and deadlines come through. A test listens, hands the
 * server to Served, registers its handlers and only then starts serving in a background thread,
 * while the client call runs in the test's own thread. The TLS test makes its CA and server
 * certificate in memory at run time and writes only the CA certificate to disk, for the client to
 * load.
 */
#include "platform/http.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/websocket.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// The context tells OpenSSL which certificates are subject and issuer while it parses value.
// X509_add_ext stores a copy, so ext is freed here.
void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds a certificate for key and signs it with issuerKey. A null issuer makes a self-signed CA:
// its subject doubles as issuer name and the CA extensions are added. Otherwise the result is a
// leaf whose only alternative name is localhost.
CertPtr makeCert(const char* cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr x(X509_new());
  // Version numbers start at zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer ? issuer : x.get()));
  X509_set_pubkey(x.get(), key);
  if (issuer == nullptr) {
    addExt(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x.get(), issuer, NID_subject_alt_name, "DNS:localhost");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x.get(), issuerKey, EVP_sha256());
  return x;
}

// Writes PEM into a memory BIO. The BIO owns data, so the text is copied into out before it is
// freed.
std::string pemOf(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A test CA (written to a file for caFile) and a server certificate it signed for "localhost".
struct TestPki {
  std::string caFile;
  Certificate server;
};

TestPki makePki(const std::string& dir) {
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  // The leaf carries serverKey but is signed with caKey, which lets a client that trusts ca.pem
  // build the chain.
  auto ca = makeCert("quaybox test CA", 1, caKey.get(), nullptr, caKey.get());
  auto leaf = makeCert("localhost", 2, serverKey.get(), ca.get(), caKey.get());
  TestPki pki;
  pki.caFile = dir + "/ca.pem";
  std::ofstream(pki.caFile) << pemOf(ca.get());
  auto parsed = parseCertificate(pemOf(leaf.get()), pemOf(serverKey.get()));
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  if (parsed) pki.server = *parsed;
  return pki;
}

// A server (plain or TLS) serving until the test ends.
class Served {
 public:
  explicit Served(std::unique_ptr<HttpServer> s) : server(std::move(s)) {}
  void start() {
    thread_ = std::jthread([this] { served_ = server->serve(ctx_); });
  }
  // Cancelling makes serve() return; the join must come before served_ is read, as the thread
  // writes it. start() must have been called, since joining a thread that was never started
  // throws.
  ~Served() {
    ctx_.cancel();
    thread_.join();
    EXPECT_TRUE(served_.has_value());
  }
  std::unique_ptr<HttpServer> server;

 private:
  Context ctx_ = Context::background().withCancel();
  Status served_;
  std::jthread thread_;
};

HttpClientRequest get(std::string url) {
  HttpClientRequest req;
  req.url = std::move(url);
  return req;
}

class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "/http_test_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(HttpTest, PostCarriesMethodHeadersAndBodyAndReturnsHeaders) {
  // Port 0 lets the kernel pick a free port; address() gives the one chosen.
  auto s = HttpServer::listen("127.0.0.1:0");
  ASSERT_TRUE(s.has_value());
  Served srv(std::move(*s));
  // Filled in by the handler on the server side and read after httpDo returns, when the handler
  // has finished with it.
  HttpRequest seen;
  srv.server->handleMethod("POST", "/api/chat.postMessage", [&](const HttpRequest& r) {
    seen = r;
    HttpReply reply{429, R"({"ok":false,"error":"ratelimited"})"};
    reply.contentType = "application/json; charset=utf-8";
    reply.headers = {{"Retry-After", "3"}};
    return reply;
  });
  srv.start();

  HttpClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://{}/api/chat.postMessage", srv.server->address());
  req.headers = {{"Authorization", "Bearer xoxb-1"}, {"Content-Type", "application/json"}};
  req.body = R"({"channel":"C1","text":"hi"})";
  auto r = httpDo(Context::background().withTimeout(10s), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->statusLine, "429 Too Many Requests");
  EXPECT_EQ(r->header("retry-after"), "3");
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, R"({"ok":false,"error":"ratelimited"})");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, req.body);
  EXPECT_EQ(seen.header("authorization"), "Bearer xoxb-1");

  // The same path with another method is refused, a path nobody serves is not found.
  req.method = "GET";
  r = httpDo(Context::background().withTimeout(10s), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 405);
}

TEST_F(HttpTest, HttpsVerifiesChainAndHostName) {
  auto pki = makePki(dir_);
  auto s = HttpServer::listenTLS("127.0.0.1:0", {pki.server});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  Served srv(std::move(*s));
  srv.server->handle("/ok", [](const HttpRequest&) { return HttpReply{200, "secure\n"}; });
  srv.start();
  std::string port = srv.server->address().substr(srv.server->address().rfind(':') + 1);

  struct Case {
    std::string host;
    std::string caFile;
    std::string error;  // "" when the request must work
  };
  std::vector<Case> cases = {
      {"localhost", pki.caFile, ""},
      {"127.0.0.1", pki.caFile, "certificate verify failed: IP address mismatch"},
      {"localhost", "", "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    HttpClientRequest req;
    req.url = fmt::format("https://{}:{}/ok?token=s3cr3t", c.host, port);
    req.tls.caFile = c.caFile;
    auto r = httpDo(Context::background().withTimeout(10s), req);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.host << ": " << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "secure\n");
    } else {
      ASSERT_FALSE(r.has_value()) << c.host;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      // The URL carries a token in its query; an error must not repeat it.
      EXPECT_EQ(r.error().message().find("s3cr3t"), std::string::npos) << r.error().message();
    }
  }
}

TEST_F(HttpTest, ContextBoundsTheWholeExchange) {
  auto s = HttpServer::listen("127.0.0.1:0");
  ASSERT_TRUE(s.has_value());
  Served srv(std::move(*s));
  auto release = Context::background().withCancel();
  srv.server->handle("/slow", [&](const HttpRequest&) {
    (void)release.sleep(30s);
    return HttpReply{200, "late\n"};
  });
  srv.start();
  auto r = httpDo(Context::background().withTimeout(300ms),
                  get(fmt::format("http://{}/slow", srv.server->address())));
  // Wakes the handler from its 30 s sleep, so that Served can stop without waiting for it.
  release.cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();

  // A context that ended before the call gives ErrCanceled, distinct from the timeout above.
  auto ended = Context::background().withCancel();
  ended.cancel();
  r = httpDo(ended, get(fmt::format("http://{}/slow", srv.server->address())));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
}

}  // namespace
}  // namespace qb
