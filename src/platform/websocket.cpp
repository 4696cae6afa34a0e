#include "platform/websocket.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "platform/text.h"

namespace qb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

// How long a closing handshake and the reading of a request's head may take.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr auto kRequestTimeout = std::chrono::seconds(30);

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

}  // namespace

// One connection: its socket lives on an event loop of its own, run by one thread, so that the
// reader's and the writer's operations never run at the same time. Callers block in await().
struct wsConn::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::atomic<bool> closing = false;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::jthread loop{[this] { ioc.run(); }};

  ~Impl() {
    work.reset();
    ioc.stop();
    loop.join();
  }

  // Drops the socket, which ends every pending operation. Runs on the loop.
  void abort() {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // Starts an operation on the loop with start(done) and waits until it calls done. If ctx ends
  // first, the connection is dropped so that the operation ends at once.
  error_code await(const Context& ctx,
                   const std::function<void(std::function<void(error_code)>)>& start) {
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool finished = false;
      error_code ec;
    };
    auto w = std::make_shared<Waiter>();
    asio::post(ioc, [&start, w] {
      start([w](error_code ec) {
        std::lock_guard l(w->mu);
        w->ec = ec;
        w->finished = true;
        w->cv.notify_all();
      });
    });
    auto reg = ctx.onDone([this] { asio::post(ioc, [this] { abort(); }); });
    std::unique_lock l(w->mu);
    w->cv.wait(l, [&] { return w->finished; });
    return w->ec;
  }

  // Runs fn on the loop and waits for it.
  void run(const std::function<void()>& fn) {
    await(Context::background(), [&](auto done) {
      fn();
      done({});
    });
  }

  // why is the peer's close frame, read on the loop when ec says the peer closed.
  static Error failure(const Context& ctx, error_code ec, const websocket::close_reason& why) {
    if (ctx.done()) return ctx.err();
    if (ec == websocket::error::closed) {
      if (why.reason.empty()) return errorf("websocket closed with status {}", why.code);
      return errorf("websocket closed with status {}: {}", why.code,
                    std::string(why.reason.data(), why.reason.size()));
    }
    return Error(ec.message());
  }

  // Sets what every connection uses once it is open.
  void opened() {
    // Messages are sent whole, often small and answered at once: no waiting to fill packets.
    error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;  // also bounds the closing handshake
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.text(true);
  }
};

wsConn::wsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

wsConn::~wsConn() {
  // Without an orderly close the socket is simply dropped.
  impl_->run([this] { impl_->abort(); });
}

Status wsConn::Close() {
  return CloseWith(1000, "");
}

Status wsConn::CloseWith(int code, std::string_view reason) {
  if (impl_->closing.exchange(true)) return {};
  websocket::close_reason why;
  why.code = static_cast<std::uint16_t>(code);
  // A close frame has room for 123 bytes of reason.
  why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
  auto& ws = impl_->ws;
  auto ec = impl_->await(Context::background(), [&](auto done) {
    ws.async_close(why, [done, this](error_code ec) {
      impl_->abort();
      done(ec);
    });
  });
  // A peer that closed first, or had already gone, leaves nothing to report.
  if (!ec || ec == websocket::error::closed || ec == asio::error::operation_aborted) return {};
  return fail(Error(ec.message()));
}

Result<std::string> wsConn::Read(const Context& ctx) {
  beast::flat_buffer buf;
  websocket::close_reason why;
  auto& ws = impl_->ws;
  auto ec = impl_->await(ctx, [&](auto done) {
    ws.async_read(buf, [done, &ws, &why](error_code ec, std::size_t) {
      if (ec == websocket::error::closed) why = ws.reason();
      done(ec);
    });
  });
  if (ec) return fail(Impl::failure(ctx, ec, why));
  return std::string(static_cast<const char*>(buf.data().data()), buf.size());
}

Status wsConn::Write(const Context& ctx, std::string_view data) {
  auto& ws = impl_->ws;
  auto ec = impl_->await(ctx, [&](auto done) {
    ws.async_write(asio::buffer(data.data(), data.size()),
                   [done](error_code ec, std::size_t) { done(ec); });
  });
  if (ec) return fail(Impl::failure(ctx, ec, {}));
  return {};
}

void wsConn::SetReadLimit(std::size_t bytes) {
  impl_->run([this, bytes] { impl_->ws.read_message_max(bytes); });
}

Result<std::unique_ptr<wsConn>> dialWebSocket(const Context& ctx, std::string_view url,
                                              const DialOptions& options) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(errorf("parsing {}: {}", quote(url), parsed.error().message()));
  if (parsed->scheme() != "ws") {
    return fail(errorf("unsupported scheme {} in {}", quote(parsed->scheme()), quote(url)));
  }
  std::string host = parsed->host();
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";

  auto impl = std::make_shared<wsConn::Impl>();
  tcp::resolver resolver(impl->ioc);
  auto& ws = impl->ws;
  tcp::resolver::results_type addrs;
  auto ec = impl->await(ctx, [&](auto done) {
    resolver.async_resolve(host, port, [&, done](error_code ec, tcp::resolver::results_type r) {
      addrs = std::move(r);
      done(ec);
    });
  });
  if (!ec) {
    ec = impl->await(ctx, [&](auto done) {
      beast::get_lowest_layer(ws).async_connect(
          addrs, [done](error_code ec, const tcp::endpoint&) { done(ec); });
    });
  }
  websocket::response_type res;
  if (!ec) {
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      for (const auto& [name, value] : options.headers) req.set(name, value);
    }));
    ec = impl->await(ctx, [&](auto done) {
      ws.async_handshake(res, host + ":" + port, target, [done](error_code ec) { done(ec); });
    });
  }
  if (ec) {
    if (ctx.done()) return fail(ctx.err());
    if (ec == websocket::error::upgrade_declined) {
      return fail(errorf("expected handshake response status code 101 but got {} {}",
                         res.result_int(), std::string(res.reason())));
    }
    return fail(Error(ec.message()));
  }
  impl->opened();
  return std::make_unique<wsConn>(std::move(impl));
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return "";
}

struct HttpServer::Impl {
  struct WsRoute {
    std::function<std::optional<HttpReply>(const HttpRequest&)> check;
    std::function<void(const HttpRequest&, std::unique_ptr<wsConn>)> onConn;
  };
  struct Session {
    std::weak_ptr<wsConn::Impl> conn;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::map<std::string, std::function<HttpReply(const HttpRequest&)>> routes;
  std::map<std::string, WsRoute> wsRoutes;
  std::list<Session> sessions;

  void serveConnection(const std::shared_ptr<wsConn::Impl>& conn);
  void reply(const std::shared_ptr<wsConn::Impl>& conn, unsigned version, const HttpReply& r);
  void reapFinished() {
    std::erase_if(sessions, [](const Session& s) { return s.finished->load(); });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(errorf("listen {}: missing port", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto impl = std::make_unique<Impl>();
  error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto addrs = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (!ec && addrs.empty()) ec = asio::error::host_not_found;
  if (!ec) {
    auto ep = addrs.begin()->endpoint();
    auto& a = impl->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return fail(errorf("listen tcp {}: {}", address, ec.message()));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::address() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void HttpServer::handle(std::string path, std::function<HttpReply(const HttpRequest&)> handler) {
  impl_->routes[std::move(path)] = std::move(handler);
}

void HttpServer::handleWebSocket(
    std::string path, std::function<std::optional<HttpReply>(const HttpRequest&)> check,
    std::function<void(const HttpRequest&, std::unique_ptr<wsConn>)> onConn) {
  impl_->wsRoutes[std::move(path)] = {std::move(check), std::move(onConn)};
}

Status HttpServer::serve(const Context& ctx) {
  auto& I = *impl_;
  std::optional<Error> failed;
  std::function<void()> acceptNext = [&] {
    // Each connection gets its own loop; the socket is accepted straight onto it.
    auto conn = std::make_shared<wsConn::Impl>();
    I.acceptor.async_accept(conn->ioc, [&, conn](error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec != asio::error::operation_aborted) failed = Error(ec.message());
        return;
      }
      beast::get_lowest_layer(conn->ws).socket() = std::move(sock);
      I.reapFinished();
      auto finished = std::make_shared<std::atomic<bool>>(false);
      I.sessions.push_back({conn, std::jthread([&I, conn, finished] {
                              I.serveConnection(conn);
                              finished->store(true);
                            }),
                            finished});
      acceptNext();
    });
  };
  acceptNext();
  auto reg = ctx.onDone([&] { asio::post(I.ioc, [&] { I.acceptor.close(); }); });
  I.ioc.run();
  reg = {};
  for (auto& s : I.sessions) {
    if (auto c = s.conn.lock()) c->run([&] { c->abort(); });
  }
  I.sessions.clear();  // joins every connection's thread
  I.ioc.restart();
  if (failed && !ctx.done()) return fail(wrap(*failed, "accepting on {}", address()));
  return {};
}

void HttpServer::Impl::reply(const std::shared_ptr<wsConn::Impl>& conn, unsigned version,
                             const HttpReply& r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = r.body;
  res.prepare_payload();
  auto& stream = beast::get_lowest_layer(conn->ws);
  stream.expires_after(kRequestTimeout);
  conn->await(Context::background(), [&](auto done) {
    http::async_write(stream, res, [done, &stream](error_code ec, std::size_t) {
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      done(ec);
    });
  });
}

void HttpServer::Impl::serveConnection(const std::shared_ptr<wsConn::Impl>& conn) {
  auto& stream = beast::get_lowest_layer(conn->ws);
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  stream.expires_after(kRequestTimeout);
  auto ec = conn->await(Context::background(), [&](auto done) {
    http::async_read(stream, buf, req, [done](error_code ec, std::size_t) { done(ec); });
  });
  if (ec) return;
  stream.expires_never();

  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) r.headers.emplace_back(f.name_string(), f.value());
  std::string path = r.target.substr(0, r.target.find('?'));

  if (auto it = wsRoutes.find(path); it != wsRoutes.end() && websocket::is_upgrade(req)) {
    if (auto refusal = it->second.check(r)) return reply(conn, req.version(), *refusal);
    ec = conn->await(Context::background(), [&](auto done) {
      conn->ws.async_accept(req, [done](error_code ec) { done(ec); });
    });
    if (ec) return;
    conn->opened();
    it->second.onConn(r, std::make_unique<wsConn>(conn));
    return;
  }
  auto it = routes.find(path);
  if (it == routes.end()) return reply(conn, req.version(), {404, "404 page not found\n"});
  if (req.method() != http::verb::get) {
    return reply(conn, req.version(), {405, "method not allowed\n"});
  }
  reply(conn, req.version(), it->second(r));
}

}  // namespace qb
