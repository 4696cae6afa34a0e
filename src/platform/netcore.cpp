/*
 * Opens TCP and TLS connections, directly or through an HTTP proxy, and runs their I/O on a small
 * shared thread pool. connect() takes a Url from parseUrl() and goes through lookup, dial, proxy
 * tunnel and handshake, each started on the stream's strand while await() blocks the calling
 * thread. Below the TLS layer, TlsTransport reads ahead and gathers outgoing bytes in out_ while
 * inFlight_ is being sent; batch() comes before a message's writes, flush() after them. That state
 * has no lock, so it must be touched on the strand.
 */
#include "platform/netcore.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "platform/log.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace qb::net {

namespace http = beast::http;

namespace {

// Members are destroyed in reverse order: the threads are joined first, while ioc still exists.
// The work guard keeps run() from returning when nothing is pending.
struct Pool {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::jthread> threads;

  Pool() {
    // Handlers only move bytes; a few threads keep TLS work of several connections parallel.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        // An exception from a handler leaves run() without stopping ioc, so run() is entered
        // again; otherwise each one would cost the pool a thread.
        while (true) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            logf("network: handler failed: {}", e.what());
          }
        }
      });
    }
  }
  ~Pool() {
    work.reset();
    ioc.stop();
  }
};

std::string opensslError() {
  // Reports the thread's oldest queued error and drops the rest, so a later failure isn't
  // described by a stale one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Replaces chain and host checks by the caller's check of the leaf certificate.
int checkLeaf(X509_STORE_CTX* store, void* arg) {
  // The context stores arg as a plain pointer; the Stream's check member keeps the object alive.
  auto* check = static_cast<TlsCheck*>(arg);
  std::string der;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    // The first call only measures. The second writes and moves its pointer past the end, hence
    // the separate p.
    int n = i2d_X509(leaf, nullptr);
    if (n > 0) {
      der.resize(static_cast<std::size_t>(n));
      auto* p = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(leaf, &p);
    }
  }
  // Starts as a refusal, so a verifyPeer that throws refuses the certificate; the exception must
  // not pass through OpenSSL's C code.
  Status st = fail(Error("certificate check failed"));
  try {
    st = check->verifyPeer(der);
  } catch (const std::exception&) {
  }
  if (st) return 1;
  // Kept for tlsFailure(), as OpenSSL carries only an error code out of the handshake.
  check->refusal = st.error();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

Result<std::shared_ptr<ssl::context>> clientContext(const TlsClientOptions& opts,
                                                    std::shared_ptr<TlsCheck>& check) {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* n = c->native_handle();
  SSL_CTX_set_min_proto_version(n, opts.tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_verify(n, SSL_VERIFY_PEER, nullptr);
  // The caller's check takes the place of CA verification, so neither the system's CAs nor caFile
  // are loaded. check is handed back because the caller must own it while the context points to
  // it.
  if (opts.verifyPeer) {
    check = std::make_shared<TlsCheck>();
    check->verifyPeer = opts.verifyPeer;
    SSL_CTX_set_cert_verify_callback(n, &checkLeaf, check.get());
    return c;
  }
  if (SSL_CTX_set_default_verify_paths(n) != 1) {
    return fail(errorf("loading the system CA certificates: {}", opensslError()));
  }
  // caFile adds to the system's CAs rather than replacing them.
  if (!opts.caFile.empty() && SSL_CTX_load_verify_locations(n, opts.caFile.c_str(), nullptr) != 1) {
    return fail(errorf("loading CA file {}: {}", opts.caFile, opensslError()));
  }
  return c;
}

std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// NO_PROXY: host names and domain suffixes separated by commas; "*" matches every host.
bool noProxyFor(const std::string& host) {
  std::string list = envFirst({"NO_PROXY", "no_proxy"});
  std::string h = lower(host);
  std::size_t start = 0;
  // start may equal the size, for an empty list or after a trailing comma; that empty entry is
  // skipped and the loop ends.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = lower(trimSpace(std::string_view(list).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // "host:port" names the host; a bare IPv6 address has more than one colon.
    if (auto colon = entry.find(':'); colon != std::string::npos && colon == entry.rfind(':')) {
      entry.resize(colon);
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry) return true;
    // A suffix counts only at a dot: example.com matches api.example.com, where index 15 - 11 - 1
    // = 3 holds the dot, but not badexample.com.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

struct Proxy {
  Url url;
  std::string authorization;  // "Basic ..." or ""
};

// The proxy for url from the environment, if any. Messages never quote the setting, which may
// hold a password.
Result<std::optional<Proxy>> proxyFor(const Url& url) {
  std::string setting =
      url.tls ? envFirst({"HTTPS_PROXY", "https_proxy"}) : envFirst({"HTTP_PROXY", "http_proxy"});
  if (setting.empty() || noProxyFor(url.host)) return std::optional<Proxy>{};
  if (setting.find("://") == std::string::npos) setting = "http://" + setting;
  auto parsed = boost::urls::parse_uri(setting);
  if (!parsed || parsed->scheme() != "http" || parsed->host_address().empty()) {
    return fail(Error("the proxy setting is not an http:// URL"));
  }
  Proxy p;
  p.url.scheme = "http";
  p.url.host = parsed->host_address();
  p.url.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) {
    std::string creds = parsed->user() + ":" + parsed->password();
    // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL: 10 bytes
    // need 4 * 4 + 1 = 17. It returns 16, and the resize drops the NUL.
    std::string b64(4 * ((creds.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(creds.data()),
                            static_cast<int>(creds.size()));
    b64.resize(static_cast<std::size_t>(n));
    p.authorization = "Basic " + b64;
  }
  return std::optional<Proxy>(std::move(p));
}

std::string hostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Asks the proxy on s for a tunnel to url.
Status tunnel(const Context& ctx, Stream& s, const std::function<void()>& cancel, const Url& url,
              const Proxy& proxy) {
  std::string target = hostPort(url.host, url.port);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  // The layer under TLS: the proxy is spoken to before the handshake with url's host. req, buf and
  // parser can be locals, because await() returns only after the operation it started has ended.
  auto& tcpStream = s.next_layer();
  auto ec = await(
      tcpStream.get_executor(), ctx,
      [&](Done done) {
        http::async_write(tcpStream, req, [done](error_code ec, std::size_t) { done(ec); });
      },
      cancel);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  if (!ec) {
    ec = await(
        tcpStream.get_executor(), ctx,
        [&](Done done) {
          http::async_read_header(tcpStream, buf, parser,
                                  [done](error_code ec, std::size_t) { done(ec); });
        },
        cancel);
  }
  if (ec) return fail(wrap(failure(ctx, ec), "proxy CONNECT"));
  int status = parser.get().result_int();
  if (status < 200 || status > 299) return fail(errorf("proxy CONNECT answered {}", status));
  // Bytes read past the header would sit in buf, where the later handshake doesn't look.
  if (buf.size() != 0) return fail(Error("proxy CONNECT: unexpected data after the answer"));
  return {};
}

}  // namespace

asio::io_context& ioContext() {
  static Pool pool;
  return pool.ioc;
}

// Handlers on one strand never run at the same time, although the pool has several threads.
// TlsTransport and the pending flag in await() rely on this instead of a lock.
Executor newStrand() {
  return asio::make_strand(ioContext());
}

// Completions never run inside the call that started the operation: on the strand, later.
void TlsTransport::complete(Handler h, error_code ec, std::size_t n) {
  asio::post(next_.get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

void TlsTransport::completeFlush(FlushHandler h, error_code ec) {
  asio::post(next_.get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

// Serves bytes left from an earlier read before it touches the socket: with 600 read and 5 asked
// for, the next calls take from the other 595. Short counts are normal, so the caller must ask
// again for the rest.
void TlsTransport::readSome(asio::mutable_buffer b, Handler h) {
  if (b.size() == 0 || inAt_ < inEnd_) {
    std::size_t n = takeAhead(b);
    return complete(std::move(h), {}, n);
  }
  constexpr std::size_t kFirst = 16 * 1024 + 512;  // a record and its overhead
  if (!in_) {
    in_ = std::make_unique<char[]>(kFirst);
    inSize_ = kFirst;
  }
  next_.async_read_some(asio::buffer(in_.get(), inSize_),
                        [this, b, h = std::move(h)](error_code ec, std::size_t n) mutable {
                          inAt_ = 0;
                          inEnd_ = n;
                          // The buffer doubles from 16896 bytes up to kChunk, and only when a read
                          // fills it. The n bytes just read haven't been handed out yet, so they
                          // move along.
                          if (n == inSize_ && inSize_ < kChunk && largeReads_) {
                            // Full: more is coming, so take it in larger pieces from now on.
                            std::size_t size = std::min(kChunk, inSize_ * 2);
                            auto bigger = std::make_unique<char[]>(size);
                            std::memcpy(bigger.get(), in_.get(), n);
                            in_ = std::move(bigger);
                            inSize_ = size;
                          }
                          std::size_t got = ec ? 0 : takeAhead(b);
                          std::move(h)(ec, got);
                        });
}

std::size_t TlsTransport::takeAhead(asio::mutable_buffer b) {
  std::size_t n = std::min(b.size(), inEnd_ - inAt_);
  if (n > 0) std::memcpy(b.data(), in_.get() + inAt_, n);
  inAt_ += n;
  return n;
}

void TlsTransport::reset() {
  // Drops what was read ahead, so that a read after abort() goes to the closed socket and fails.
  inAt_ = inEnd_ = 0;
}

void TlsTransport::growOut(std::size_t n) {
  // Reserves room for a whole batch at once: wrote() lets out_ grow to just under kChunk, and the
  // 32 KiB on top leave room for the record that crosses the limit.
  if (out_.capacity() < n) out_.reserve(std::max(n, kChunk + 32 * 1024));
  resizeForOverwrite(out_, n);
}

// Decides when a write whose n bytes are in out_ completes. In a batch that is at once while out_
// is below kChunk; otherwise the handler waits for the sending, which holds back a fast writer. If
// a send is running, its end starts the next, so the socket has one write at a time.
void TlsTransport::wrote(std::size_t n, Handler h) {
  if (failed_) return complete(std::move(h), failed_, 0);
  if (!next_.socket().is_open()) return complete(std::move(h), asio::error::bad_descriptor, 0);
  // Taken as written: the flush at the end of the message reports how the sending went.
  if (batching_ && out_.size() < kChunk) {
    return complete(std::move(h), {}, n);
  }
  outWaiting_.push_back({std::move(h), n});
  if (!sending_) send();
}

// Completes done once what was written before it has been sent. With out_ empty that means now, or
// at the end of the running send; otherwise with the send that takes out_. It also ends the batch,
// so batch() is needed again for the next message.
void TlsTransport::flush(FlushHandler done) {
  batching_ = false;
  if (failed_) return completeFlush(std::move(done), failed_);
  if (out_.empty()) {
    if (!sending_) return completeFlush(std::move(done), {});
    inFlightFlushes_.push_back(std::move(done));
    return;
  }
  outFlushes_.push_back(std::move(done));
  if (!sending_) send();
}

// Must not be called while sending_ is set: inFlight_ has to stay unchanged until async_write
// ends. New writes go to out_ meanwhile, and clear() keeps the capacity, so both buffers are
// reused.
void TlsTransport::send() {
  sending_ = true;
  std::swap(inFlight_, out_);
  out_.clear();
  inFlightWaiting_ = std::move(outWaiting_);
  outWaiting_.clear();
  inFlightFlushes_ = std::move(outFlushes_);
  outFlushes_.clear();
  asio::async_write(next_, asio::buffer(inFlight_), [this](error_code ec, std::size_t) {
    sending_ = false;
    // The first error stays; later writes and flushes fail with it.
    if (ec && !failed_) failed_ = ec;
    // Taken out first, because send() below fills both lists anew.
    auto writes = std::move(inFlightWaiting_);
    auto flushes = std::move(inFlightFlushes_);
    inFlightWaiting_.clear();
    inFlightFlushes_.clear();
    // What was gathered meanwhile, when someone waits for it.
    if (!outWaiting_.empty() || !outFlushes_.empty()) {
      if (failed_) {
        // No send will follow that could complete these, so they fail with the ones in flight.
        for (auto& w : outWaiting_) writes.push_back(std::move(w));
        for (auto& f : outFlushes_) flushes.push_back(std::move(f));
        outWaiting_.clear();
        outFlushes_.clear();
        out_.clear();
      } else {
        send();
      }
    }
    // A handler may end the connection, and this with it: nothing here is touched from now on.
    const error_code err = failed_;
    for (auto& w : writes) std::move(w.handler)(err, err ? 0 : w.bytes);
    for (auto& f : flushes) std::move(f)(err);
  });
}

Stream::Stream(Executor ex, std::shared_ptr<ssl::context> tls) : ctx_(std::move(tls)) {
  if (ctx_) {
    tls_ = std::make_unique<beast::ssl_stream<TlsTransport>>(std::move(ex), *ctx_);
  } else {
    plain_.emplace(std::move(ex));
  }
}

Stream::Stream(tcp::socket sock, std::shared_ptr<ssl::context> tls) : ctx_(std::move(tls)) {
  if (ctx_) {
    tls_ = std::make_unique<beast::ssl_stream<TlsTransport>>(std::move(sock), *ctx_);
  } else {
    plain_.emplace(std::move(sock));
  }
}

// Closing the socket makes pending operations end with an error; no TLS shutdown is sent. It must
// run on the strand, where await() posts cancel.
void Stream::abort() {
  error_code ignored;
  next_layer().socket().close(ignored);
  if (tls_) tls_->next_layer().reset();
}

void Stream::batch() {
  if (tls_) tls_->next_layer().batch();
}

void Stream::allowLargeReads() {
  if (tls_) tls_->next_layer().allowLargeReads();
}

void Stream::flush(Done done) {
  if (tls_) return tls_->next_layer().flush(std::move(done));
  // A plain stream gathers nothing, but done is still posted, so it never runs inside flush(), as
  // with TLS.
  asio::post(get_executor(), [done = std::move(done)] { done({}); });
}

// Beast's WebSocket stream finds these overloads by argument type when it closes a connection.
// This one passes the call down to the TCP stream.
void teardown(beast::role_type role, TlsTransport& t, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, t.next_layer(), ec);
}

void teardown(beast::role_type role, Stream& s, error_code& ec) {
  using beast::websocket::teardown;
  if (s.tls()) {
    teardown(role, *s.tls(), ec);
  } else {
    teardown(role, s.next_layer(), ec);
  }
}

// Blocks until the operation started on ex ends, so it must not be called on ex itself, where
// start could then never run. When ctx ends, cancel makes the operation fail, but the wait still
// lasts until its handler has run; this lets callers pass locals by reference.
error_code await(const Executor& ex, const Context& ctx, const std::function<void(Done)>& start,
                 std::function<void()> cancel) {
  if (ctx.done()) return asio::error::operation_aborted;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool pending = true;  // touched on ex only
    error_code ec;
  };
  // Shared, because a posted cancel may run after await() has returned.
  auto w = std::make_shared<Waiter>();
  asio::post(ex, [&start, w] {
    start([w](error_code ec) {
      w->pending = false;
      std::lock_guard l(w->mu);
      w->ec = ec;
      w->finished = true;
      w->cv.notify_all();
    });
  });
  // Registered after start is posted: a strand keeps the order, so cancel finds the operation
  // begun. If it has already ended, pending is false and a late cancel leaves the connection open.
  auto reg = ctx.onDone([ex, w, cancel = std::move(cancel)] {
    asio::post(ex, [w, cancel] {
      if (w->pending && cancel) cancel();
    });
  });
  std::unique_lock l(w->mu);
  w->cv.wait(l, [&] { return w->finished; });
  return w->ec;
}

Error failure(const Context& ctx, error_code ec) {
  // The ctx error tells why; the operation would only say it was aborted.
  if (ctx.done()) return ctx.err();
  return Error(ec.message());
}

Result<Url> parseUrl(std::string_view text, std::string_view plainScheme,
                     std::string_view tlsScheme) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(errorf("parsing URL: {}", parsed.error().message()));
  Url u;
  u.scheme = std::string(parsed->scheme());
  if (u.scheme != plainScheme && u.scheme != tlsScheme) {
    return fail(errorf("unsupported URL scheme {}", quote(u.scheme)));
  }
  u.tls = u.scheme == tlsScheme;
  // For [::1]:8443 with path /a and query t=1, host is ::1, authority is [::1]:8443 and target is
  // /a?t=1. redacted leaves out user info and query.
  u.host = parsed->host_address();
  if (u.host.empty()) return fail(Error("parsing URL: no host"));
  u.port = parsed->has_port() ? std::string(parsed->port()) : (u.tls ? "443" : "80");
  u.target = std::string(parsed->encoded_target());
  if (u.target.empty()) u.target = "/";
  u.authority = std::string(parsed->encoded_host_and_port());
  u.redacted = u.scheme + "://" + u.authority + std::string(parsed->encoded_path());
  return u;
}

Result<std::shared_ptr<Stream>> connect(const Context& ctx, const Url& url,
                                        const TlsClientOptions& tlsOpts, bool useProxy) {
  Executor ex = newStrand();
  std::shared_ptr<ssl::context> sctx;
  std::shared_ptr<TlsCheck> check;
  if (url.tls) {
    auto c = clientContext(tlsOpts, check);
    if (!c) return fail(c.error());
    sctx = std::move(*c);
  }
  auto s = std::make_shared<Stream>(ex, sctx);
  s->check = check;

  std::optional<Proxy> proxy;
  if (useProxy) {
    auto p = proxyFor(url);
    if (!p) return fail(p.error());
    proxy = std::move(*p);
  }
  // The proxy is only what gets dialled; the TLS name and certificate checks below keep to
  // url.host.
  const std::string& host = proxy ? proxy->url.host : url.host;
  const std::string& port = proxy ? proxy->url.port : url.port;
  std::string where = hostPort(host, port);

  auto resolver = std::make_shared<tcp::resolver>(ex);
  // One cancel serves each step below: it ends the lookup or closes the socket, whichever the step
  // waits for.
  std::function<void()> cancel = [s, resolver] {
    resolver->cancel();
    s->abort();
  };
  tcp::resolver::results_type addrs;
  auto ec = await(
      ex, ctx,
      [&](Done done) {
        resolver->async_resolve(host, port,
                                [&addrs, done](error_code ec, tcp::resolver::results_type r) {
                                  addrs = std::move(r);
                                  done(ec);
                                });
      },
      cancel);
  if (ec) return fail(wrap(failure(ctx, ec), "dial {}", where));
  ec = await(
      ex, ctx,
      [&](Done done) {
        s->next_layer().async_connect(addrs,
                                      [done](error_code ec, const tcp::endpoint&) { done(ec); });
      },
      cancel);
  if (ec) return fail(wrap(failure(ctx, ec), "dial {}", where));
  error_code ignored;
  // Messages are often small and answered at once: no waiting to fill packets.
  s->next_layer().socket().set_option(tcp::no_delay(true), ignored);

  if (proxy) {
    if (auto st = tunnel(ctx, *s, cancel, url, *proxy); !st) {
      return fail(
          wrap(st.error(), "dial {} through proxy {}", hostPort(url.host, url.port), where));
    }
  }
  if (!url.tls) return s;

  SSL* ssl = s->tls()->native_handle();
  bool ip = isIpAddress(url.host);
  if (!ip) SSL_set_tlsext_host_name(ssl, url.host.c_str());
  // Without verifyPeer, OpenSSL matches the certificate to the host during the handshake, so this
  // must be set before it. A certificate for *.example.com can match, one for w*.example.com
  // can't.
  if (!check) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, url.host.c_str());
    }
  }
  ec = await(
      ex, ctx,
      [&](Done done) {
        s->tls()->async_handshake(ssl::stream_base::client, [done](error_code ec) { done(ec); });
      },
      cancel);
  if (ec) {
    if (ctx.done()) return fail(ctx.err());
    return fail(wrap(tlsFailure(*s, ec), "tls handshake with {}", hostPort(url.host, url.port)));
  }
  return s;
}

Error tlsFailure(Stream& s, error_code ec) {
  // The most telling reason comes first: the caller's refusal, then OpenSSL's verification result,
  // then the plain error.
  if (s.check && s.check->refusal) return *s.check->refusal;
  if (s.tls()) {
    long res = SSL_get_verify_result(s.tls()->native_handle());
    if (res != X509_V_OK) {
      return errorf("certificate verify failed: {}", X509_verify_cert_error_string(res));
    }
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return Error("connection closed during the handshake");
  }
  return Error(ec.message());
}

// Makes the accepting side's context, for TLS 1.3 only. certPem holds the server's own certificate
// first, then any intermediates; the key is loaded after it and must belong to it.
Result<std::shared_ptr<ssl::context>> serverContext(const std::string& certPem,
                                                    const std::string& keyPem) {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* n = c->native_handle();
  SSL_CTX_set_min_proto_version(n, TLS1_3_VERSION);
  error_code ec;
  c->use_certificate_chain(asio::buffer(certPem), ec);
  if (ec) return fail(errorf("loading the certificate: {}", ec.message()));
  c->use_private_key(asio::buffer(keyPem), ssl::context::pem, ec);
  if (ec) return fail(errorf("loading the private key: {}", ec.message()));
  if (SSL_CTX_check_private_key(n) != 1) {
    // The failed check leaves an error in this thread's queue, which could show up in a later,
    // unrelated failure.
    ERR_clear_error();
    return fail(Error("the private key does not match the certificate"));
  }
  return c;
}

}  // namespace qb::net
