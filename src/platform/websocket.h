// WebSocket connections (client and server side, plain or TLS) and a small HTTP(S) server that
// accepts them. Every call blocks its caller and ends early when the caller's context ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/msgconn.h"
#include "platform/tls.h"

namespace qb {

struct DialOptions {
  Headers headers;            // extra request headers
  TlsClientOptions tls = {};  // used for wss:// URLs
  bool useProxy = false;      // HTTP CONNECT proxy from the environment, as for httpDo
};

// One WebSocket connection. Read returns text and binary messages alike; Write sends text, each
// message as one frame.
//
// Contexts end waits, never the connection after its operation completed:
// - A context that has already ended starts nothing.
// - Read: the message is read from the socket independently of the caller's context. A Read
//   whose context ends returns at once; a message arriving later is kept for the next Read.
// - Write: waiting for an earlier Write honours the context. A write that has started cannot
//   be taken back halfway (the peer would see a cut frame), so a context that ends while its
//   bytes are still being sent closes the connection; once the write completed, it does not.
// - The peer is pinged after half the idle timeout without traffic; a connection that receives
//   nothing (pongs included) for the whole idle timeout is dropped. Pongs are only seen while a
//   read is under way, so a connection must be read to stay open, as every read loop does.
class wsConn : public msgConn {
 public:
  struct Impl;
  explicit wsConn(std::shared_ptr<Impl> impl);
  ~wsConn() override;

  // Closes with status 1000 and an empty reason.
  Status Close() override;
  Result<std::string> Read(const Context& ctx) override;
  Status Write(const Context& ctx, std::string_view data) override;
  // Written from where the parts are, without joining them.
  Status WriteParts(const Context& ctx, std::span<const std::string_view> parts) override;

  // Closes with the given status and reason, waiting at most a few seconds for the peer (also
  // when a Write is stuck on a peer that stopped reading); then the socket is dropped.
  Status CloseWith(int code, std::string_view reason);
  // The most bytes one incoming message may have; a longer one fails Read and closes the
  // connection with status 1009.
  void SetReadLimit(std::size_t bytes);
  // Silence after which a reading connection is dropped (pings go at half of it); default 60 s.
  void SetIdleTimeout(Duration d);

 private:
  std::shared_ptr<Impl> impl_;
};

// Dials a ws:// or wss:// URL; the context bounds the whole opening handshake.
Result<std::unique_ptr<wsConn>> dialWebSocket(const Context& ctx, std::string_view url,
                                              const DialOptions& options);

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;

  // The first value of the header (names compare case-insensitively), or "".
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  Headers headers = {};
  std::string contentType = "text/plain; charset=utf-8";
};

struct TlsServerOptions {
  Certificate cert;
};

// What a server lets its clients hold: a client that is not yet known must not be able to use up
// the process's descriptors or keep them for long.
struct ServerLimits {
  // Open connections in all and from one peer address; a connection above either is closed as
  // soon as it is accepted.
  std::size_t connections = 1024;
  std::size_t perAddress = 64;
  // From the accept until the TLS handshake and the request's head are read.
  Duration headTimeout = std::chrono::seconds(10);
  // For the request's body, and again for writing the reply.
  Duration requestTimeout = std::chrono::seconds(30);
  // The largest request body taken; a larger one drops the connection.
  std::uint64_t maxBody = 8 << 20;
  // Requests being handled at once; more get 503 rather than more threads.
  std::size_t handlers = 128;
};

// An HTTP/1.1 server on one address, one request per connection. Requests are read on the
// network threads; handlers run on threads of their own, at most a fixed number at once (more
// requests get 503). An accept failure such as running out of descriptors is retried.
class HttpServer {
 public:
  // Binds "host:port"; port 0 picks a free port.
  static Result<std::unique_ptr<HttpServer>> listen(std::string_view address);
  // The same over TLS with a fixed certificate and TLS 1.3 as the lowest version.
  static Result<std::unique_ptr<HttpServer>> listenTLS(std::string_view address,
                                                       TlsServerOptions tls);
  ~HttpServer();

  // The bound address as "host:port".
  std::string address() const;

  // Answers GET requests for exactly this path.
  void handle(std::string path, std::function<HttpReply(const HttpRequest&)> handler);
  // Answers requests with this method (such as "POST") for exactly this path.
  void handleMethod(std::string method, std::string path,
                    std::function<HttpReply(const HttpRequest&)> handler);

  // Set before serving.
  void setLimits(const ServerLimits& limits);

  // Accepts WebSocket upgrades at exactly this path. check may refuse a request by returning a
  // reply; otherwise onConn gets the connection and may keep it for as long as it runs. check
  // sees every request for the path, upgrade or not; a request with a body is refused unread.
  void handleWebSocket(std::string path,
                       std::function<std::optional<HttpReply>(const HttpRequest&)> check,
                       std::function<void(const HttpRequest&, std::unique_ptr<wsConn>)> onConn);

  // Serves until ctx ends; then closes every open connection and waits for their threads.
  // Routes must be set before.
  Status serve(const Context& ctx);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb
