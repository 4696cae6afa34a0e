// 4 MiB messages over a TLS WebSocket on loopback, against the raw TLS throughput of the same
// machine (an OpenSSL client and server joined by a memory BIO pair, as `openssl speed` measures
// the cipher alone), both in the same run.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "platform/tls.h"
#include "platform/websocket.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

constexpr std::size_t kMessage = 4u << 20;

const Certificate& cert() {
  static Certificate c = *makeSelfSignedCertificate("bench");
  return c;
}

void BM_WebSocketTls(benchmark::State& state) {
  auto server = *HttpServer::listenTLS("127.0.0.1:0", {cert()});
  Slot<std::unique_ptr<wsConn>> accepted;
  server->handleWebSocket(
      "/bench", [](const HttpRequest&) -> std::optional<HttpReply> { return std::nullopt; },
      [&](const HttpRequest&, std::unique_ptr<wsConn> conn) { accepted.put(std::move(conn)); });
  auto serveCtx = Context::background().withCancel();
  std::jthread serving([&] { (void)server->serve(serveCtx); });

  DialOptions opts;
  std::string pin = sha256Hex(cert().der);
  opts.tls.tls13Only = true;
  opts.tls.verifyPeer = [pin](std::string_view der) -> Status {
    if (sha256Hex(der) != pin) return fail(Error("pin mismatch"));
    return {};
  };
  auto client = *dialWebSocket(Context::background().withTimeout(10s),
                               fmt::format("wss://{}/bench", server->address()), opts);
  auto peer = *accepted.take(Context::background().withTimeout(10s));
  peer->SetReadLimit(kMessage);

  // The peer reads every message and answers the last one, so each run ends when all arrived.
  std::jthread reader([&] {
    for (;;) {
      auto m = peer->Read(Context::background());
      if (!m) return;
      if (*m == "end") (void)peer->Write(Context::background(), "done");
    }
  });
  std::string data(kMessage, 'x');
  auto ctx = Context::background();
  for (auto _ : state) {
    if (!client->Write(ctx, data)) state.SkipWithError("write failed");
  }
  (void)client->Write(ctx, "end");
  (void)client->Read(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
  (void)client->Close();
  reader.join();
  serveCtx.cancel();
}
BENCHMARK(BM_WebSocketTls)->Unit(benchmark::kMillisecond)->UseRealTime();

// TLS 1.3 client and server in one thread over a memory BIO pair: encryption and decryption of
// the same bytes, without sockets or WebSocket framing.
void BM_RawTlsMemory(benchmark::State& state) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  BIO* certBio = BIO_new_mem_buf(cert().certPem.data(), static_cast<int>(cert().certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(cert().keyPem.data(), static_cast<int>(cert().keyPem.size()));
  X509* x = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(sctx, x);
  SSL_CTX_use_PrivateKey(sctx, key);
  SSL* c = SSL_new(cctx);
  SSL* s = SSL_new(sctx);
  SSL_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  BIO_new_bio_pair(&cb, 1 << 20, &sb, 1 << 20);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  for (int i = 0; i < 100 && (SSL_do_handshake(c) != 1 || SSL_do_handshake(s) != 1); ++i) {
  }
  std::string data(kMessage, 'x');
  std::string buf(256 << 10, '\0');
  for (auto _ : state) {
    std::size_t sent = 0;
    std::size_t got = 0;
    while (got < kMessage) {
      if (sent < kMessage) {
        int n = SSL_write(c, data.data() + sent, static_cast<int>(kMessage - sent));
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      int n = SSL_read(s, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) got += static_cast<std::size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  X509_free(x);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
}
BENCHMARK(BM_RawTlsMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
