#include "platform/websocket.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/duration.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/netcore.h"
#include "platform/tasks.h"

namespace qb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::Done;
using net::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// How long a closing handshake (also behind a stuck write) and an opening one on the server
// may take.
constexpr auto kCloseTimeout = 3s;
constexpr Duration kIdleTimeout = 60s;
// Large messages go out in few system calls; each message is one frame.
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kDefaultReadLimit = 16u << 20;
// The wait before accepting again after a failure such as running out of descriptors.
constexpr auto kAcceptRetry = 100ms;

// A dynamic buffer that fills a std::string without zeroing the room it prepares. Asio's string
// buffer zero-fills on every prepare, and Beast prepares the rest of the frame on each read: a
// large message cost a memset of its remainder per TLS record. Here the first prepare of a frame
// reserves it whole, later reads land in place, and done() hands over the string as it is.
class StringSink {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  explicit StringSink(std::string& s) : s_(s) { s_.clear(); }

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return s_.max_size(); }
  std::size_t capacity() const { return s_.size(); }
  const_buffers_type data() const { return {s_.data(), size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket message too large");
    if (size_ + n > s_.size()) {
      std::size_t want = std::max(size_ + n, std::min(2 * s_.size(), max_size()));
      s_.resize(size_);  // only the bytes read move to a new allocation
      resizeForOverwrite(s_, want);
    }
    return {s_.data() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, s_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }
  // Cuts the string to the bytes read.
  void done() { s_.resize(size_); }

 private:
  std::string& s_;
  std::size_t size_ = 0;
};

}  // namespace

struct AdmissionPlace;

// One connection: a WebSocket over the core's stream (plain or TLS). Its operations run on the
// stream's strand. A message is read from the socket by one read at a time that is not tied to
// any caller's context; Read waits for its result.
struct wsConn::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(net::Stream s) : ws(std::move(s)) {}

  websocket::stream<net::Stream> ws;
  std::atomic<bool> closing = false;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<std::string> inbox;
  std::optional<Error> readError;  // once set, every later Read fails with it
  bool reading = false;
  bool writing = false;

  // Touched on the strand only.
  std::string incoming;
  std::optional<StringSink> incomingBuf;
  Duration idleTimeout = kIdleTimeout;
  std::size_t readLimit = kDefaultReadLimit;

  // A server's count of this connection, given back when it goes.
  std::shared_ptr<AdmissionPlace> admission;

  // The watch on a silent peer, once the connection is open: Beast's own re-arms a timer on
  // every read, a system call per TLS record of a home transfer. Touched on the strand only.
  asio::steady_timer idleTimer{ws.get_executor()};
  bool watchingIdle = false;
  std::chrono::steady_clock::time_point lastHeard;
  bool pinged = false;  // since lastHeard
  bool pinging = false;
  bool silent = false;  // dropped for it

  net::Executor ex() { return ws.get_executor(); }

  // Drops the socket, which ends every pending operation. Runs on the strand.
  void abort() {
    idleTimer.cancel();
    ws.next_layer().abort();
  }

  // Runs fn on the strand and waits for it.
  void run(const std::function<void()>& fn) {
    net::await(
        ex(), Context::background(),
        [&](Done done) {
          fn();
          done({});
        },
        nullptr);
  }

  // Sets what every connection uses. Runs on the strand, before the opening handshake.
  void configure() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;              // also bounds the closing handshake
    t.idle_timeout = websocket::stream_base::none();  // watched by watchIdle
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    ws.text(true);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.read_message_max(0);  // kept by readMore
  }

  // The opening handshake is done: the peer passed the server's checks.
  void opened() {
    ws.next_layer().allowLargeReads();
    watchIdle();
  }

  // Once the connection is open: a peer heard from in no frame for half the idle timeout is
  // pinged, and dropped after the whole. A coarse tick (an eighth of the timeout) is enough.
  void watchIdle() {
    watchingIdle = true;
    heard();
    armIdleTimer();
  }

  void heard() {
    lastHeard = std::chrono::steady_clock::now();
    pinged = false;
  }

  void armIdleTimer() {
    if (!watchingIdle) return;
    idleTimer.expires_after(std::max<Duration>(idleTimeout / 8, std::chrono::milliseconds(1)));
    idleTimer.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->idleTick();
    });
  }

  void idleTick() {
    if (closing || !ws.is_open()) return;
    auto quiet = std::chrono::steady_clock::now() - lastHeard;
    if (quiet >= idleTimeout) {
      silent = true;
      return abort();
    }
    if (quiet >= idleTimeout / 2 && !pinged && !pinging) {
      pinged = pinging = true;
      ws.async_ping({}, [self = shared_from_this()](error_code) { self->pinging = false; });
    }
    armIdleTimer();
  }

  // Reads the next message straight into the string that Read returns. The size limit is kept
  // here rather than by Beast, whose own refusal drops the socket before the peer has read the
  // close frame; here the closing handshake runs in full, so the peer learns of status 1009.
  void startRead() {
    incoming.clear();
    incomingBuf.emplace(incoming);
    readMore();
  }

  void readMore() {
    std::size_t room = readLimit + 1 - incomingBuf->size();
    ws.async_read_some(*incomingBuf, room, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->finishRead(self->readFailure(ec));
      self->heard();
      if (self->incomingBuf->size() > self->readLimit) return self->refuseTooBig();
      if (!self->ws.is_message_done()) return self->readMore();
      self->incomingBuf->done();
      self->finishRead(std::nullopt);
    });
  }

  void refuseTooBig() {
    incomingBuf.reset();
    incoming = std::string();
    Error tooBig("websocket: message larger than " + std::to_string(readLimit) + " bytes");
    if (closing.exchange(true)) return finishRead(tooBig);
    ws.async_close(websocket::close_code::too_big, [self = shared_from_this(), tooBig](error_code) {
      self->abort();
      self->finishRead(tooBig);
    });
  }

  // failed empty: incoming holds the message.
  void finishRead(std::optional<Error> failed) {
    std::lock_guard l(mu);
    reading = false;
    if (failed) {
      readError = std::move(failed);
    } else {
      inbox = std::move(incoming);
    }
    cv.notify_all();
  }

  // Runs on the strand, where the peer's close frame can be read.
  Error readFailure(error_code ec) {
    // A close frame read before a failure (such as the write of the answer to it) names why.
    if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none) {
      auto why = ws.reason();
      if (why.reason.empty()) return errorf("websocket closed with status {}", why.code);
      return errorf("websocket closed with status {}: {}", why.code,
                    std::string(why.reason.data(), why.reason.size()));
    }
    if (silent || ec == beast::error::timeout) {
      return errorf("websocket peer silent for {}", formatDuration(idleTimeout));
    }
    return Error(ec.message());
  }
};

wsConn::wsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

wsConn::~wsConn() {
  // Without an orderly close the socket is simply dropped; pending operations hold the rest.
  asio::post(impl_->ex(), [impl = impl_] { impl->abort(); });
}

Status wsConn::Close() {
  return CloseWith(1000, "");
}

Status wsConn::CloseWith(int code, std::string_view reason) {
  auto impl = impl_;
  if (impl->closing.exchange(true)) return {};
  websocket::close_reason why;
  why.code = static_cast<std::uint16_t>(code);
  // A close frame has room for 123 bytes of reason.
  why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
  auto timedOut = std::make_shared<bool>(false);  // touched on the strand
  auto ec = net::await(
      impl->ex(), Context::background(),
      [&](Done done) {
        // Beast's close first waits for a pending write; this bounds both.
        auto timer = std::make_shared<asio::steady_timer>(impl->ex());
        timer->expires_after(kCloseTimeout);
        timer->async_wait([impl, timedOut](error_code ec) {
          if (ec) return;
          *timedOut = true;
          impl->abort();
        });
        impl->ws.async_close(why, [impl, timer, done](error_code ec) {
          timer->cancel();
          impl->abort();
          done(ec);
        });
      },
      nullptr);
  if (*timedOut || ec == beast::error::timeout) {
    return fail(errorf("closing websocket: no answer within {}", formatDuration(kCloseTimeout)));
  }
  // A peer that closed first, or had already gone, leaves nothing to report.
  if (!ec || ec == websocket::error::closed || ec == asio::error::operation_aborted) return {};
  return fail(Error(ec.message()));
}

Result<std::string> wsConn::Read(const Context& ctx) {
  auto& I = *impl_;
  std::unique_lock l(I.mu);
  if (ctx.done()) return fail(ctx.err());
  if (!I.inbox && !I.readError && !I.reading) {
    I.reading = true;
    asio::post(I.ex(), [impl = impl_] { impl->startRead(); });
  }
  auto st = ctx.wait(l, I.cv, [&] { return I.inbox.has_value() || I.readError.has_value(); });
  if (!st) return fail(st.error());
  if (I.inbox) {
    std::string msg = std::move(*I.inbox);
    I.inbox.reset();
    return msg;
  }
  return fail(*I.readError);
}

Status wsConn::Write(const Context& ctx, std::string_view data) {
  return WriteParts(ctx, std::span(&data, 1));
}

Status wsConn::WriteParts(const Context& ctx, std::span<const std::string_view> parts) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(parts.size());
  for (auto p : parts) buffers.emplace_back(p.data(), p.size());
  auto impl = impl_;
  {
    std::unique_lock l(impl->mu);
    auto st = ctx.wait(l, impl->cv, [&] { return !impl->writing; });
    if (!st) return fail(st.error());
    if (ctx.done()) return fail(ctx.err());
    impl->writing = true;
  }
  auto ec = net::await(
      impl->ex(), ctx,
      [&](Done done) {
        // The message's records go out in large writes, the last of them before Write returns.
        impl->ws.next_layer().batch();
        impl->ws.async_write(buffers, [impl, done](error_code ec, std::size_t) {
          // Also after a failure: nothing may stay gathered.
          impl->ws.next_layer().flush([done, ec](error_code flushed) { done(ec ? ec : flushed); });
        });
      },
      [impl] { impl->abort(); });
  {
    std::lock_guard l(impl->mu);
    impl->writing = false;
    impl->cv.notify_all();
  }
  if (ec) return fail(net::failure(ctx, ec));
  return {};
}

void wsConn::SetReadLimit(std::size_t bytes) {
  impl_->run([this, bytes] { impl_->readLimit = bytes; });
}

void wsConn::SetIdleTimeout(Duration d) {
  impl_->run([this, d] {
    impl_->idleTimeout = d;
    impl_->configure();
    impl_->armIdleTimer();
  });
}

Result<std::unique_ptr<wsConn>> dialWebSocket(const Context& ctx, std::string_view url,
                                              const DialOptions& options) {
  auto u = net::parseUrl(url, "ws", "wss");
  if (!u) return fail(u.error());
  auto s = net::connect(ctx, *u, options.tls, options.useProxy);
  if (!s) return fail(s.error());
  auto impl = std::make_shared<wsConn::Impl>(std::move(**s));
  websocket::response_type res;
  auto ec = net::await(
      impl->ex(), ctx,
      [&](Done done) {
        impl->configure();
        impl->ws.set_option(websocket::stream_base::decorator(
            [headers = options.headers](websocket::request_type& req) {
              for (const auto& [name, value] : headers) {
                req.set(name, value);
              }
            }));
        impl->ws.async_handshake(res, u->authority, u->target, [impl, done](error_code ec) {
          if (!ec) impl->opened();
          done(ec);
        });
      },
      [impl] { impl->abort(); });
  if (ec) {
    impl->run([&] { impl->abort(); });
    if (ctx.done()) return fail(ctx.err());
    if (ec == websocket::error::upgrade_declined) {
      return fail(errorf("expected handshake response status code 101 but got {} {}",
                         res.result_int(), std::string(res.reason())));
    }
    return fail(Error(ec.message()));
  }
  return std::make_unique<wsConn>(std::move(impl));
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return "";
}

namespace {

// The request being read for one accepted connection.
struct Incoming {
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
};

// Writes the reply and drops the connection. Runs on the connection's strand.
void writeReply(const std::shared_ptr<wsConn::Impl>& conn, unsigned version, const HttpReply& r,
                Duration timeout, Done done) {
  auto res = std::make_shared<http::response<http::string_body>>(
      static_cast<http::status>(r.status), version);
  res->set(http::field::content_type, r.contentType);
  for (const auto& [name, value] : r.headers) res->set(name, value);
  res->keep_alive(false);
  res->body() = r.body;
  res->prepare_payload();
  auto& stream = conn->ws.next_layer();
  stream.next_layer().expires_after(timeout);
  http::async_write(stream, *res, [conn, res, done](error_code ec, std::size_t) {
    conn->abort();
    if (done) done(ec);
  });
}

}  // namespace

struct Admission;

// A connection's place in its server's Admission; its end gives the place back.
struct AdmissionPlace {
  std::shared_ptr<Admission> of;
  std::string address;
  // Guarded by of->mu: still counted; where it waits in of->waiting; what closes it.
  bool counted = true;
  std::optional<std::list<AdmissionPlace*>::iterator> waitingAt;
  std::function<void()> close;

  AdmissionPlace(std::shared_ptr<Admission> of, std::string address)
      : of(std::move(of)), address(std::move(address)) {}
  AdmissionPlace(const AdmissionPlace&) = delete;
  AdmissionPlace& operator=(const AdmissionPlace&) = delete;
  ~AdmissionPlace();
};

// The connections a server holds, counted in all and by peer address. When every place is
// taken, a new connection closes the oldest one whose request is not yet read: clients that say
// nothing cannot keep a joining peer out for longer than it takes to read its request.
struct Admission {
  std::mutex mu;
  std::size_t total = 0;
  std::map<std::string, std::size_t> byAddress;
  // Places whose request is not yet read, oldest first.
  std::list<AdmissionPlace*> waiting;
  // A refusal or an eviction was logged and no connection was admitted without one since.
  bool crowded = false;

  void release(const std::string& address) {
    --total;
    auto it = byAddress.find(address);
    if (it != byAddress.end() && --it->second == 0) byAddress.erase(it);
  }

  // The new connection's place, or null when it is refused.
  static std::shared_ptr<AdmissionPlace> admit(const std::shared_ptr<Admission>& self,
                                               const ServerLimits& limits,
                                               const std::string& address) {
    std::function<void()> evicted;
    std::shared_ptr<AdmissionPlace> place;
    {
      std::lock_guard l(self->mu);
      auto at = self->byAddress.find(address);
      std::size_t mine = at == self->byAddress.end() ? 0 : at->second;
      bool full = self->total >= limits.connections;
      if (mine >= limits.perAddress || (full && self->waiting.empty())) {
        if (!self->crowded) {
          logf("http server: refusing connections ({} open, {} from {})", self->total, mine,
               address);
        }
        self->crowded = true;
        return nullptr;
      }
      if (full) {
        AdmissionPlace* oldest = self->waiting.front();
        self->waiting.pop_front();
        oldest->waitingAt.reset();
        oldest->counted = false;
        self->release(oldest->address);
        evicted = std::move(oldest->close);
        if (!self->crowded) {
          logf("http server: {} connections open, closing the oldest whose request is not read",
               self->total + 1);
        }
        self->crowded = true;
      } else {
        self->crowded = false;
      }
      ++self->total;
      ++self->byAddress[address];
      place = std::make_shared<AdmissionPlace>(self, address);
    }
    if (evicted) evicted();
    return place;
  }

  // Lists a place as waiting for its request; close ends its connection from any thread.
  static void waitForRequest(AdmissionPlace& p, std::function<void()> close) {
    std::lock_guard l(p.of->mu);
    if (!p.counted) return;
    p.close = std::move(close);
    p.waitingAt = p.of->waiting.insert(p.of->waiting.end(), &p);
  }

  // The request was read: the place is no longer the first to go.
  static void requestRead(AdmissionPlace& p) {
    std::lock_guard l(p.of->mu);
    if (!p.waitingAt) return;
    p.of->waiting.erase(*p.waitingAt);
    p.waitingAt.reset();
    p.close = nullptr;
  }
};

AdmissionPlace::~AdmissionPlace() {
  std::lock_guard l(of->mu);
  if (waitingAt) of->waiting.erase(*waitingAt);
  if (counted) of->release(address);
}

// Shared with the operations in flight, which may end after serve() has returned.
struct ServerState : std::enable_shared_from_this<ServerState> {
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  struct WsRoute {
    std::function<std::optional<HttpReply>(const HttpRequest&)> check;
    std::function<void(const HttpRequest&, std::unique_ptr<wsConn>)> onConn;
  };
  net::Executor ex = net::newStrand();
  tcp::acceptor acceptor{ex};
  asio::steady_timer retry{ex};
  std::shared_ptr<net::ssl::context> tls;
  std::string address;
  bool acceptFailing = false;  // strand only
  ServerLimits limits;         // set before serving
  std::shared_ptr<Admission> admission = std::make_shared<Admission>();

  // Set before serving, read-only after.
  std::map<std::pair<std::string, std::string>, Handler> routes;  // (method, path)
  std::map<std::string, WsRoute> wsRoutes;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; stopped is written on the strand.
  bool stopped = false;
  // One thread per request being handled; serve() waits for them before it returns.
  TaskGroup handlers;
  std::vector<std::weak_ptr<wsConn::Impl>> conns;

  void acceptNext();
  void start(tcp::socket sock);
  void readRequest(const std::shared_ptr<wsConn::Impl>& conn);
  void dispatch(const std::shared_ptr<wsConn::Impl>& conn, const std::shared_ptr<Incoming>& in);
  void serveRequest(const std::shared_ptr<wsConn::Impl>& conn,
                    http::request<http::string_body> req);
  void reply(const std::shared_ptr<wsConn::Impl>& conn, unsigned version, const HttpReply& r);
};

struct HttpServer::Impl {
  std::shared_ptr<ServerState> st = std::make_shared<ServerState>();
};

void ServerState::acceptNext() {
  acceptor.async_accept(net::newStrand(),
                        [self = shared_from_this()](error_code ec, tcp::socket sock) {
                          if (self->stopped || ec == asio::error::operation_aborted) return;
                          if (ec) {
                            // Running out of descriptors or memory passes; the listener must not
                            // end with it.
                            if (!self->acceptFailing)
                              logf("http server: accepting on {}: {}", self->address, ec.message());
                            self->acceptFailing = true;
                            self->retry.expires_after(kAcceptRetry);
                            self->retry.async_wait([self](error_code ec) {
                              if (!ec && !self->stopped) self->acceptNext();
                            });
                            return;
                          }
                          self->acceptFailing = false;
                          self->start(std::move(sock));
                          self->acceptNext();
                        });
}

void ServerState::start(tcp::socket sock) {
  error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) return;
  auto token = Admission::admit(admission, limits, peer.address().to_string());
  if (!token) {
    sock.close(ec);
    return;
  }
  auto conn = std::make_shared<wsConn::Impl>(net::Stream(std::move(sock), tls));
  Admission::waitForRequest(*token, [weak = std::weak_ptr<wsConn::Impl>(conn)] {
    if (auto c = weak.lock()) asio::post(c->ex(), [c] { c->abort(); });
  });
  conn->admission = std::move(token);
  {
    std::lock_guard l(mu);
    std::erase_if(conns, [](const auto& c) { return c.expired(); });
    conns.push_back(conn);
  }
  asio::dispatch(conn->ex(), [self = shared_from_this(), conn] { self->readRequest(conn); });
}

void ServerState::readRequest(const std::shared_ptr<wsConn::Impl>& conn) {
  auto& stream = conn->ws.next_layer();
  // The head, the body and the TLS handshake are read on the network threads: a slow client
  // holds no thread. The handshake and the head have a short deadline, the body a longer one.
  stream.next_layer().expires_after(limits.headTimeout);
  auto in = std::make_shared<Incoming>();
  in->parser.body_limit(limits.maxBody);
  auto readBody = [self = shared_from_this(), conn, in] {
    conn->ws.next_layer().next_layer().expires_after(self->limits.requestTimeout);
    http::async_read(conn->ws.next_layer(), in->buf, in->parser,
                     [self, conn, in](error_code ec, std::size_t) {
                       if (ec) return conn->abort();
                       conn->ws.next_layer().next_layer().expires_never();
                       Admission::requestRead(*conn->admission);
                       self->dispatch(conn, in);
                     });
  };
  auto read = [self = shared_from_this(), conn, in, readBody] {
    http::async_read_header(
        conn->ws.next_layer(), in->buf, in->parser,
        [self, conn, in, readBody](error_code ec, std::size_t) {
          if (ec) return conn->abort();
          auto& head = in->parser.get();
          std::string_view target(head.target().data(), head.target().size());
          bool wsPath = self->wsRoutes.contains(std::string(target.substr(0, target.find('?'))));
          // An upgrade has no body; nothing is buffered for a client not yet checked.
          if (wsPath && (in->parser.chunked() || in->parser.content_length().value_or(0) > 0)) {
            return writeReply(conn, head.version(), {413, "no request body is taken here\n"},
                              self->limits.requestTimeout, nullptr);
          }
          readBody();
        });
  };
  if (!stream.tls()) return read();
  stream.tls()->async_handshake(net::ssl::stream_base::server, [conn, read](error_code ec) {
    if (ec) return conn->abort();
    read();
  });
}

void ServerState::dispatch(const std::shared_ptr<wsConn::Impl>& conn,
                           const std::shared_ptr<Incoming>& in) {
  std::unique_lock l(mu);
  if (stopped) return conn->abort();
  unsigned version = in->parser.get().version();
  if (handlers.running() >= limits.handlers) {
    l.unlock();
    return writeReply(conn, version, {503, "busy\n"}, limits.requestTimeout, nullptr);
  }
  // The task never holds the last reference to this state: serve() waits for it first.
  auto started = handlers.spawn(
      [this, conn, req = in->parser.release()]() mutable { serveRequest(conn, std::move(req)); });
  if (!started) {
    l.unlock();
    writeReply(conn, version, {503, "busy\n"}, limits.requestTimeout, nullptr);
  }
}

void ServerState::reply(const std::shared_ptr<wsConn::Impl>& conn, unsigned version,
                        const HttpReply& r) {
  net::await(
      conn->ex(), Context::background(),
      [&](Done done) { writeReply(conn, version, r, limits.requestTimeout, done); }, nullptr);
}

void ServerState::serveRequest(const std::shared_ptr<wsConn::Impl>& conn,
                               http::request<http::string_body> req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) r.headers.emplace_back(f.name_string(), f.value());
  r.body = std::move(req.body());
  std::string path = r.target.substr(0, r.target.find('?'));

  auto ws = wsRoutes.find(path);
  // The check comes first, upgrade or not: a refused client learns nothing more about the path.
  if (ws != wsRoutes.end()) {
    if (auto refusal = ws->second.check(r)) return reply(conn, req.version(), *refusal);
  }
  if (auto it = ws; it != wsRoutes.end() && websocket::is_upgrade(req)) {
    auto ec = net::await(
        conn->ex(), Context::background(),
        [&](Done done) {
          conn->configure();
          conn->ws.async_accept(req, [conn, done](error_code ec) {
            if (!ec) conn->opened();
            done(ec);
          });
        },
        nullptr);
    if (ec) return conn->run([&] { conn->abort(); });
    it->second.onConn(r, std::make_unique<wsConn>(conn));
    return;
  }
  if (auto it = routes.find({r.method, path}); it != routes.end()) {
    return reply(conn, req.version(), it->second(r));
  }
  bool otherMethod = std::any_of(routes.begin(), routes.end(),
                                 [&](const auto& route) { return route.first.second == path; });
  if (otherMethod) return reply(conn, req.version(), {405, "method not allowed\n"});
  reply(conn, req.version(), {404, "404 page not found\n"});
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

namespace {

Result<std::unique_ptr<HttpServer::Impl>> bindServer(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(errorf("listen {}: missing port", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto impl = std::make_unique<HttpServer::Impl>();
  auto& st = *impl->st;
  error_code ec;
  tcp::resolver resolver(st.ex);
  auto addrs = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (!ec && addrs.empty()) ec = asio::error::host_not_found;
  if (!ec) {
    auto ep = addrs.begin()->endpoint();
    auto& a = st.acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return fail(errorf("listen tcp {}: {}", address, ec.message()));
  auto ep = st.acceptor.local_endpoint(ec);
  if (ep.address().is_v6()) {
    st.address = fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  } else {
    st.address = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  return impl;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view address) {
  auto impl = bindServer(address);
  if (!impl) return fail(impl.error());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(*impl)));
}

Result<std::unique_ptr<HttpServer>> HttpServer::listenTLS(std::string_view address,
                                                          TlsServerOptions tls) {
  auto ctx = net::serverContext(tls.cert.certPem, tls.cert.keyPem);
  if (!ctx) return fail(wrap(ctx.error(), "listen {}", address));
  auto impl = bindServer(address);
  if (!impl) return fail(impl.error());
  (*impl)->st->tls = std::move(*ctx);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(*impl)));
}

std::string HttpServer::address() const {
  return impl_->st->address;
}

void HttpServer::handle(std::string path, std::function<HttpReply(const HttpRequest&)> handler) {
  handleMethod("GET", std::move(path), std::move(handler));
}

void HttpServer::handleMethod(std::string method, std::string path,
                              std::function<HttpReply(const HttpRequest&)> handler) {
  impl_->st->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::setLimits(const ServerLimits& limits) {
  impl_->st->limits = limits;
}

void HttpServer::handleWebSocket(
    std::string path, std::function<std::optional<HttpReply>(const HttpRequest&)> check,
    std::function<void(const HttpRequest&, std::unique_ptr<wsConn>)> onConn) {
  impl_->st->wsRoutes[std::move(path)] = {std::move(check), std::move(onConn)};
}

Status HttpServer::serve(const Context& ctx) {
  auto st = impl_->st;
  asio::post(st->ex, [st] { st->acceptNext(); });
  {
    std::unique_lock l(st->mu);
    (void)ctx.wait(l, st->cv, [] { return false; });
  }
  net::await(
      st->ex, Context::background(),
      [&](Done done) {
        {
          std::lock_guard l(st->mu);
          st->stopped = true;
        }
        error_code ignored;
        st->acceptor.close(ignored);
        st->retry.cancel();
        done({});
      },
      nullptr);
  std::vector<std::shared_ptr<wsConn::Impl>> open;
  {
    std::lock_guard l(st->mu);
    for (auto& c : st->conns) {
      if (auto p = c.lock()) open.push_back(std::move(p));
    }
    st->conns.clear();
  }
  for (auto& c : open) c->run([&] { c->abort(); });
  open.clear();
  st->handlers.wait();
  return {};
}

}  // namespace qb
