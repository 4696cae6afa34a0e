#include "platform/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/websocket.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

TEST(TlsTest, Sha256Hex) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TlsTest, SelfSignedCertificateLoadsBackAndKeysMustMatch) {
  auto a = makeSelfSignedCertificate("quaybox");
  auto b = makeSelfSignedCertificate("quaybox");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(a->certPem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(a->keyPem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_NE(a->der, b->der);

  auto loaded = parseCertificate(a->certPem, a->keyPem);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->der, a->der);
  EXPECT_EQ(sha256Hex(loaded->der).size(), 64u);

  struct Case {
    std::string cert, key, error;
  };
  std::vector<Case> cases = {
      {a->certPem, b->keyPem, "the private key does not match the certificate"},
      {"secret-ish garbage", a->keyPem, "no PEM certificate found"},
      {a->certPem, a->keyPem.substr(0, 60), "no PEM private key found"},
  };
  for (const auto& c : cases) {
    auto r = parseCertificate(c.cert, c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(TlsTest, SelfSignedCertificateHasASmallRandomSerialAndServerUsage) {
  std::set<uint64_t> serials;
  for (int i = 0; i < 8; ++i) {
    auto c = makeSelfSignedCertificate("quaybox master");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    const auto* p = reinterpret_cast<const unsigned char*>(c->der.data());
    std::unique_ptr<X509, decltype(&X509_free)> x(
        d2i_X509(nullptr, &p, static_cast<long>(c->der.size())), X509_free);
    ASSERT_TRUE(x);
    uint64_t serial = 0;
    ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(x.get())), 1);
    EXPECT_LT(serial, uint64_t{1} << 62);
    serials.insert(serial);
    EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    int critical = -1;
    ASN1_BIT_STRING_free(static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(x.get(), NID_key_usage, &critical, nullptr)));
    EXPECT_EQ(critical, 1);
  }
  EXPECT_GT(serials.size(), 1u);
}

TEST(TlsTest, SelfSignedCertificateIsValidFromAnHourAgoToTwentyYearsAhead) {
  std::time_t before = std::time(nullptr);
  auto c = makeSelfSignedCertificate("quaybox master");
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const auto* p = reinterpret_cast<const unsigned char*>(c->der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(
      d2i_X509(nullptr, &p, static_cast<long>(c->der.size())), X509_free);
  ASSERT_TRUE(x);
  std::tm from{}, until{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x.get()), &from), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &until), 1);
  std::time_t made = timegm(&from) + 3600;
  EXPECT_GE(made, before);
  EXPECT_LE(made, after);
  // The same moment 20 calendar years after it was made.
  std::tm want{};
  gmtime_r(&made, &want);
  EXPECT_EQ(until.tm_year, want.tm_year + 20);
  want.tm_year += 20;
  EXPECT_EQ(timegm(&until), timegm(&want));
}

// A TLS WebSocket server whose certificate clients pin.
class TlsWebSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    auto cert = makeSelfSignedCertificate("master");
    ASSERT_TRUE(cert.has_value());
    cert_ = *cert;
    auto s = HttpServer::listenTLS("127.0.0.1:0", {cert_});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    server_->handleWebSocket(
        "/cluster",
        [this](const HttpRequest&) -> std::optional<HttpReply> {
          ++requests_;
          return std::nullopt;
        },
        [this](const HttpRequest&, std::unique_ptr<wsConn> conn) {
          accepted_.put(std::move(conn));
        });
    serving_ = std::jthread([this] { served_ = server_->serve(serveCtx_); });
  }
  void TearDown() override {
    serveCtx_.cancel();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(served_.has_value());
  }

  Result<std::unique_ptr<wsConn>> dialPinned(std::string pin) {
    DialOptions opts;
    opts.tls.tls13Only = true;
    opts.tls.verifyPeer = [pin](std::string_view der) -> Status {
      if (der.empty()) return fail(Error("master sent no certificate"));
      std::string got = sha256Hex(der);
      if (got != pin) {
        return fail(errorf("master certificate {} doesn't match the pinned {}", got, pin));
      }
      return {};
    };
    return dialWebSocket(Context::background().withTimeout(10s),
                         fmt::format("wss://{}/cluster", server_->address()), opts);
  }

  // Dials with the right pin and takes the server's end of the same connection.
  std::pair<std::unique_ptr<wsConn>, std::unique_ptr<wsConn>> connectPinned() {
    auto client = dialPinned(sha256Hex(cert_.der));
    EXPECT_TRUE(client.has_value()) << client.error().message();
    auto server = accepted_.take(Context::background().withTimeout(10s));
    EXPECT_TRUE(server.has_value());
    if (!client || !server) return {};
    return {std::move(*client), std::move(*server)};
  }

  Certificate cert_;
  std::atomic<int> requests_ = 0;
  Slot<std::unique_ptr<wsConn>> accepted_;
  std::unique_ptr<HttpServer> server_;
  Context serveCtx_ = Context::background().withCancel();
  Status served_;
  std::jthread serving_;
};

TEST_F(TlsWebSocketTest, PinnedCertificateIsAcceptedAndMessagesFlow) {
  auto [client, server] = connectPinned();
  ASSERT_TRUE(client && server);
  auto ctx = Context::background().withTimeout(10s);
  ASSERT_TRUE(client->Write(ctx, "report").has_value());
  auto got = server->Read(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "report");
  ASSERT_TRUE(server->Write(ctx, "call").has_value());
  got = client->Read(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "call");
  // The server's read loop answers the close.
  std::jthread closer([&] { EXPECT_TRUE(client->Close().has_value()); });
  got = server->Read(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "websocket closed with status 1000");
}

// Records are read ahead and written in batches: messages large and small, both ways at once,
// with pings between them, arrive whole and in order.
TEST_F(TlsWebSocketTest, MessagesBothWaysAtOnceArriveWholeAndInOrder) {
  auto [client, server] = connectPinned();
  ASSERT_TRUE(client && server);
  auto ctx = Context::background().withTimeout(60s);
  // Pings go out whenever a side waits a little (a ping waits for the write under way, so the
  // timeout leaves room for a large message's write in a sanitizer's build).
  client->SetIdleTimeout(2s);
  server->SetIdleTimeout(2s);
  auto message = [](int i, char side) {
    size_t size = i % 3 == 0 ? (size_t{1} << 20) + 5 : i % 3 == 1 ? 1 : 70000;
    std::string m(size, static_cast<char>('a' + i % 26));
    m.front() = side;
    m.back() = static_cast<char>('0' + i % 10);
    return m;
  };
  constexpr int kMessages = 12;
  // A side whose reads stop hears no more pongs and drops its peer, so each keeps one read
  // pending until both have read everything.
  Context allRead = ctx.withCancel();
  std::atomic<int> reading = 2;
  auto exchange = [&](wsConn& from, wsConn& to, char side) {
    std::jthread writer([&] {
      for (int i = 0; i < kMessages; ++i) {
        if (i == 5) std::this_thread::sleep_for(1300ms);  // quiet long enough for a ping
        EXPECT_TRUE(from.Write(ctx, message(i, side)).has_value()) << side << i;
      }
    });
    for (int i = 0; i < kMessages; ++i) {
      auto got = to.Read(ctx);
      ASSERT_TRUE(got.has_value()) << side << i << ": " << got.error().message();
      ASSERT_TRUE(*got == message(i, side)) << side << i << ": size " << got->size();
    }
    if (--reading == 0) allRead.cancel();
    auto after = to.Read(allRead);
    ASSERT_FALSE(after.has_value()) << side << ": a message too many";
    EXPECT_TRUE(is(after.error(), ErrCanceled)) << side << ": " << after.error().message();
  };
  std::jthread fromServer([&] { exchange(*server, *client, 's'); });
  exchange(*client, *server, 'c');
}

// Writes to a peer that has gone fail, batched or not, and none hangs.
TEST_F(TlsWebSocketTest, WritesToAGonePeerFail) {
  auto [client, server] = connectPinned();
  ASSERT_TRUE(client && server);
  server.reset();
  auto ctx = Context::background().withTimeout(20s);
  std::string big(size_t{8} << 20, 'x');
  Status st;
  for (int i = 0; i < 4 && st; ++i) st = client->Write(ctx, big);
  ASSERT_FALSE(st);
  EXPECT_FALSE(ctx.done()) << "the write hung instead of failing";
}

TEST_F(TlsWebSocketTest, PinMismatchIsRefusedBeforeAnyRequest) {
  std::string pin(64, 'a');
  auto client = dialPinned(pin);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().message().find(fmt::format(
                "master certificate {} doesn't match the pinned {}", sha256Hex(cert_.der), pin)),
            std::string::npos)
      << client.error().message();
  // Neither the request nor a connection reached the server.
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_FALSE(accepted_.take(Context::background().withTimeout(200ms)).has_value());
}

// Runs a handshake with a raw OpenSSL client whose highest version is maxVersion.
bool handshakeWith(const std::string& address, int maxVersion) {
  auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

TEST_F(TlsWebSocketTest, ServerRefusesTls12) {
  EXPECT_FALSE(handshakeWith(server_->address(), TLS1_2_VERSION));
  EXPECT_TRUE(handshakeWith(server_->address(), TLS1_3_VERSION));
}

}  // namespace
}  // namespace qb
