#include "platform/http.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "platform/duration.h"
#include "platform/text.h"

namespace qb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Result<HttpResponse> httpGet(std::string_view url, Duration limit) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(errorf("parsing {}: {}", quote(url), parsed.error().message()));
  if (parsed->scheme() != "http") {
    return fail(errorf("unsupported scheme {} in {}", quote(parsed->scheme()), quote(url)));
  }
  std::string host = parsed->host();
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";

  // Everything runs on this thread's own loop, which runs no longer than the limit.
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, parsed->encoded_authority());
  req.set(http::field::connection, "close");
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code failure;
  bool finished = false;

  auto deadline = std::chrono::steady_clock::now() + limit;
  resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type addrs) {
    if (ec) return void(failure = ec);
    stream.expires_at(deadline);
    stream.async_connect(addrs, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return void(failure = ec);
      http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) return void(failure = ec);
        http::async_read(stream, buf, res, [&](beast::error_code ec, std::size_t) {
          failure = ec;
          finished = !ec;
        });
      });
    });
  });
  ioc.run_until(deadline);
  if (!finished && !failure) {
    return fail(errorf("GET {}: no answer within {}", url, formatDuration(limit)));
  }
  if (failure) return fail(errorf("GET {}: {}", url, failure.message()));

  HttpResponse out;
  out.status = res.result_int();
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  out.statusLine = fmt::format("{} {}", out.status, reason);
  out.body = std::move(res.body());
  return out;
}

std::string HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return "";
}

Result<HttpResponse> httpDo(const Context& ctx, const HttpClientRequest& in) {
  auto parsed = boost::urls::parse_uri(in.url);
  if (!parsed) return fail(errorf("parsing {}: {}", quote(in.url), parsed.error().message()));
  if (parsed->scheme() != "http") {
    return fail(errorf("unsupported scheme {} in {}", quote(parsed->scheme()), quote(in.url)));
  }
  std::string host = parsed->host();
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> req{http::string_to_verb(in.method), target, 11};
  req.set(http::field::host, parsed->encoded_authority());
  req.set(http::field::connection, "close");
  for (auto& [k, v] : in.headers) req.set(k, v);
  req.body() = in.body;
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code failure;
  bool finished = false;

  resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type addrs) {
    if (ec) return void(failure = ec);
    stream.async_connect(addrs, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return void(failure = ec);
      http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) return void(failure = ec);
        http::async_read(stream, buf, res, [&](beast::error_code ec, std::size_t) {
          failure = ec;
          finished = !ec;
        });
      });
    });
  });
  while (!ioc.stopped() && !ctx.done()) ioc.run_for(std::chrono::milliseconds(20));
  if (!finished && !failure) return fail(errorf("{} {}: {}", in.method, in.url, ctx.err()));
  if (failure) return fail(errorf("{} {}: {}", in.method, in.url, failure.message()));

  HttpResponse out;
  out.status = res.result_int();
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  out.statusLine = fmt::format("{} {}", out.status, reason);
  for (auto& f : res)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

}  // namespace qb
