// The network core shared by the HTTP client, the HTTP server and WebSockets: one event loop
// run by a small pool of threads, one stream type for plain TCP and TLS, and the bridge from
// blocking, context-aware calls to asynchronous operations. It includes Boost and OpenSSL, so
// only src/platform/*.cpp may include it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace qb::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Executor = asio::any_io_executor;

// The process's event loop; its threads run only short handlers, never a caller's blocking code.
asio::io_context& ioContext();
// A strand on that loop: everything one connection does runs on its own strand.
Executor newStrand();

// What a TLS handshake learned that the error code alone does not say.
struct TlsCheck {
  std::function<Status(std::string_view leafDer)> verifyPeer;
  std::optional<Error> refusal;  // the verifyPeer error, written during the handshake
};

// A byte stream over TCP, with or without TLS above it. Its operations run on the strand it
// was made with.
class Stream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  // tls null: plain TCP.
  Stream(Executor ex, std::shared_ptr<ssl::context> tls);
  Stream(tcp::socket sock, std::shared_ptr<ssl::context> tls);

  executor_type get_executor() { return next_layer().get_executor(); }
  beast::tcp_stream& next_layer() { return tls_ ? tls_->next_layer() : *plain_; }
  beast::ssl_stream<beast::tcp_stream>* tls() { return tls_.get(); }

  // Drops the socket, which ends every pending operation. Runs on the strand.
  void abort();

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            plain_->async_read_some(b, std::move(handler));
          }
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            plain_->async_write_some(b, std::move(handler));
          }
        },
        token, b);
  }

  // Keeps what the TLS handshake's checks refer to alive as long as the stream.
  std::shared_ptr<TlsCheck> check;

 private:
  std::shared_ptr<ssl::context> ctx_;
  std::optional<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
};

// The WebSocket closing handshake ends with these (found by argument-dependent lookup).
void teardown(beast::role_type role, Stream& s, error_code& ec);

template <class Handler>
void async_teardown(beast::role_type role, Stream& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  if (s.tls()) {
    async_teardown(role, *s.tls(), std::forward<Handler>(handler));
  } else {
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
  }
}

using Done = std::function<void(error_code)>;

// Runs start on ex and waits until the operation it starts calls done. An ended context starts
// nothing (operation_aborted). If ctx ends while the operation is still pending, cancel runs on
// ex and the wait goes on until the operation reports; once the operation has reported, the end
// of ctx changes nothing.
error_code await(const Executor& ex, const Context& ctx, const std::function<void(Done)>& start,
                 std::function<void()> cancel);

// The error for a failed operation: the context's own when it ended, else the code's text.
Error failure(const Context& ctx, error_code ec);

// A parsed http(s):// or ws(s):// URL.
struct Url {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string target;     // path and query, at least "/"
  std::string authority;  // host:port as the Host header gives it
  std::string redacted;   // scheme, authority and path: safe for messages (no query)
  bool tls = false;
};
// plainScheme and tlsScheme are the two schemes accepted ("http", "https").
Result<Url> parseUrl(std::string_view url, std::string_view plainScheme,
                     std::string_view tlsScheme);

// Opens a stream to url: resolves, connects (through an HTTP CONNECT proxy from the
// environment when useProxy is set) and, for TLS, runs the handshake with the given checks.
Result<std::shared_ptr<Stream>> connect(const Context& ctx, const Url& url,
                                        const TlsClientOptions& tls, bool useProxy);

// A TLS server context with the certificate and TLS 1.3 as the lowest version.
Result<std::shared_ptr<ssl::context>> serverContext(const std::string& certPem,
                                                    const std::string& keyPem);

// The text of a failed TLS handshake, naming the verification failure when there was one.
Error tlsFailure(Stream& s, error_code ec);

}  // namespace qb::net
