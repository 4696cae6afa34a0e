// WebSocket connections (client and server side) and a small HTTP server that accepts them.
// Every call blocks its caller and ends early when the caller's context ends.
#pragma once

#include <cstddef>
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

namespace qb {

struct DialOptions {
  Headers headers;  // extra request headers
};

// One WebSocket connection. Read returns text and binary messages alike; Write sends text.
// Ending a Read or Write through its context closes the connection.
class wsConn : public msgConn {
 public:
  struct Impl;
  explicit wsConn(std::shared_ptr<Impl> impl);
  ~wsConn() override;

  // Closes with status 1000 and an empty reason.
  Status Close() override;
  Result<std::string> Read(const Context& ctx) override;
  Status Write(const Context& ctx, std::string_view data) override;

  // Closes with the given status and reason (waiting at most a few seconds for the peer).
  Status CloseWith(int code, std::string_view reason);
  // The most bytes one incoming message may have; a longer one fails Read and closes the
  // connection with status 1009.
  void SetReadLimit(std::size_t bytes);

 private:
  std::shared_ptr<Impl> impl_;
};

// Dials a ws:// URL; the context bounds the whole opening handshake.
Result<std::unique_ptr<wsConn>> dialWebSocket(const Context& ctx, std::string_view url,
                                              const DialOptions& options);

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;

  // The first value of the header (names compare case-insensitively), or "".
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;  // sent as text/plain
};

// An HTTP/1.1 server on one address. Each connection is served on a thread of its own.
class HttpServer {
 public:
  // Binds "host:port"; port 0 picks a free port.
  static Result<std::unique_ptr<HttpServer>> listen(std::string_view address);
  ~HttpServer();

  // The bound address as "host:port".
  std::string address() const;

  // Answers GET requests for exactly this path.
  void handle(std::string path, std::function<HttpReply(const HttpRequest&)> handler);

  // Accepts WebSocket upgrades at exactly this path. check may refuse a request by returning a
  // reply; otherwise onConn gets the connection and may keep it for as long as it runs.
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
