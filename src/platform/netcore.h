// The network core shared by the HTTP client, the HTTP server and WebSockets: one event loop
// run by a small pool of threads, one stream type for plain TCP and TLS, and the bridge from
// blocking, context-aware calls to asynchronous operations. It includes Boost and OpenSSL, so
// only src/platform/*.cpp may include it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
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

using Done = std::function<void(error_code)>;

// What a TLS handshake learned that the error code alone does not say.
struct TlsCheck {
  std::function<Status(std::string_view leafDer)> verifyPeer;
  std::optional<Error> refusal;  // the verifyPeer error, written during the handshake
};

// The TCP stream under TLS, which moves one record (16 KiB at most) per operation on it: a
// system call each, and most of a home transfer's cost. This layer reads what the socket has, up
// to kChunk, in one call and hands it out record by record. While batching (a WebSocket message
// being written) it gathers records into writes of kChunk, and flush sends the rest; otherwise
// a write goes straight through. Its operations run on the connection's strand.
class TlsTransport {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using lowest_layer_type = tcp::socket;
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;
  static constexpr std::size_t kChunk = 256 * 1024;

  explicit TlsTransport(Executor ex) : next_(std::move(ex)) {}
  explicit TlsTransport(tcp::socket sock) : next_(std::move(sock)) {}

  executor_type get_executor() { return next_.get_executor(); }
  beast::tcp_stream& next_layer() { return next_; }
  lowest_layer_type& lowest_layer() { return next_.socket(); }

  // Gathers writes until flush.
  void batch() { batching_ = true; }
  // Lets reads ahead grow past one record: only for a peer past its checks, as an unchecked
  // one could make every connection of a full listener hold kChunk.
  void allowLargeReads() { largeReads_ = true; }
  // Ends batching and sends what was gathered; done reports when it is written.
  void flush(asio::any_completion_handler<void(error_code)> done);
  // Forgets what was read ahead. Runs on the strand, with the socket's close.
  void reset();

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          readSome(beast::buffers_front(b), Handler(std::move(handler)));
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!batching_ && out_.empty() && !sending_ && !failed_) {
            return next_.async_write_some(b, std::move(handler));
          }
          gather(b);
          wrote(asio::buffer_size(b), Handler(std::move(handler)));
        },
        token, b);
  }

  // The blocking forms, for a blocking TLS shutdown: what was read ahead or gathered comes first.
  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    if (inAt_ < inEnd_) return takeAhead(beast::buffers_front(b));
    return next_.socket().read_some(b, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, error_code& ec) {
    if (!out_.empty()) {
      asio::write(next_.socket(), asio::buffer(out_), ec);
      out_.clear();
      if (ec) return 0;
    }
    return next_.socket().write_some(b, ec);
  }

 private:
  using FlushHandler = asio::any_completion_handler<void(error_code)>;
  struct Waiting {
    Handler handler;
    std::size_t bytes;
  };

  template <class Buffers>
  void gather(const Buffers& b) {
    std::size_t n = asio::buffer_size(b), at = out_.size();
    growOut(at + n);
    asio::buffer_copy(asio::buffer(out_.data() + at, n), b);
  }
  void complete(Handler h, error_code ec, std::size_t n);
  void completeFlush(FlushHandler h, error_code ec);
  void growOut(std::size_t n);
  void readSome(asio::mutable_buffer b, Handler h);
  void wrote(std::size_t n, Handler h);
  void send();
  std::size_t takeAhead(asio::mutable_buffer b);

  beast::tcp_stream next_;
  // Read ahead: in_[inAt_, inEnd_) is not handed out yet. The buffer grows while reads fill it,
  // so that an idle connection keeps a small one.
  std::unique_ptr<char[]> in_;
  std::size_t inSize_ = 0, inAt_ = 0, inEnd_ = 0;
  bool largeReads_ = false;
  bool batching_ = false;
  // Gathered and not sent yet, with the writes and flushes that wait for it.
  std::string out_;
  std::vector<Waiting> outWaiting_;
  std::vector<FlushHandler> outFlushes_;
  // Being sent, with the writes and flushes that wait for that.
  bool sending_ = false;
  std::string inFlight_;
  std::vector<Waiting> inFlightWaiting_;
  std::vector<FlushHandler> inFlightFlushes_;
  error_code failed_;  // a failed send fails every later write
};

// What is under TLS is torn down as the TCP stream below it (found by argument-dependent lookup).
void teardown(beast::role_type role, TlsTransport& t, error_code& ec);

template <class Handler>
void async_teardown(beast::role_type role, TlsTransport& t, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, t.next_layer(), std::forward<Handler>(handler));
}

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
  beast::tcp_stream& next_layer() { return tls_ ? tls_->next_layer().next_layer() : *plain_; }
  beast::ssl_stream<TlsTransport>* tls() { return tls_.get(); }

  // Under TLS, gathers the records of what is written until flush, which sends them in large
  // writes (see TlsTransport). Plain TCP writes as it goes; its flush only reports.
  void batch();
  void flush(Done done);
  // A peer past its checks: see TlsTransport::allowLargeReads.
  void allowLargeReads();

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
  std::unique_ptr<beast::ssl_stream<TlsTransport>> tls_;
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
