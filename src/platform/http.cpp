/*
 * Makes one HTTP/1.1 request and returns the whole answer, blocking the caller. httpDo parses the
 * URL, builds the message, connects, then writes and reads through net::await, passing it the
 * context and a function that aborts the stream. One error code spans both steps and is reported
 * only after the stream has been aborted. httpGet puts a time limit on httpDo and words a timeout
 * in its own way.
 */
#include "platform/http.h"

#include <boost/beast/http.hpp>

#include "platform/duration.h"
#include "platform/netcore.h"

namespace qb {

namespace http = boost::beast::http;
using net::Done;
using net::error_code;

namespace {

// Answers larger than this are refused rather than held in memory.
constexpr std::uint64_t kMaxResponseBody = 64ull << 20;

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  // Names match in any letter case and the first match wins; a missing header looks the same as an
  // empty one.
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return "";
}

Result<HttpResponse> httpDo(const Context& ctx, const HttpClientRequest& req) {
  auto url = net::parseUrl(req.url, "http", "https");
  if (!url) return fail(wrap(url.error(), "{}", req.method));
  // From here on errors name the URL by its redacted form, not by req.url.
  auto failed = [&](Error e) {
    return fail(wrap(std::move(e), "{} {}", req.method, url->redacted));
  };
  if (ctx.done()) return failed(ctx.err());

  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(url->target);
  msg.version(11);
  msg.set(http::field::host, url->authority);
  msg.set(http::field::user_agent, "quaybox");
  for (const auto& [name, value] : req.headers) msg.set(name, value);
  // One exchange per connection: the server ends the answer by closing, if it must.
  msg.keep_alive(false);
  msg.body() = req.body;
  // prepare_payload derives Content-Length from the body, so a POST with an empty body still
  // states a length of 0.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    msg.prepare_payload();
  }

  auto stream = net::connect(ctx, *url, req.tls, req.useProxy);
  if (!stream) return failed(stream.error());
  auto s = *stream;
  auto ex = s->get_executor();
  std::function<void()> cancel = [s] { s->abort(); };

  auto ec = net::await(
      ex, ctx,
      [&](Done done) {
        http::async_write(*s, msg, [done](error_code ec, std::size_t) { done(ec); });
      },
      cancel);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  // An answer to HEAD may state a length but has no body; without this the parser would wait for
  // bytes that do not come.
  if (req.method == "HEAD") parser.skip(true);
  if (!ec) {
    ec = net::await(
        ex, ctx,
        [&](Done done) {
          http::async_read(*s, buf, parser, [done](error_code ec, std::size_t) { done(ec); });
        },
        cancel);
  }
  // The socket goes now; a TLS close_notify would only delay the caller.
  net::await(
      ex, Context::background(),
      [&](Done done) {
        // Awaited under the background context, as ctx may already have ended.
        s->abort();
        done({});
      },
      nullptr);
  if (ec) return failed(net::failure(ctx, ec));

  auto& res = parser.get();
  HttpResponse out;
  out.status = res.result_int();
  std::string reason(res.reason());
  // A server may leave the reason out; the standard one fills in, so a bare 404 reads "404 Not
  // Found".
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  out.statusLine = fmt::format("{} {}", out.status, reason);
  for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
  out.body = std::move(res.body());
  return out;
}

Result<HttpResponse> httpGet(std::string_view url, Duration limit) {
  auto ctx = Context::background().withTimeout(limit);
  HttpClientRequest req;
  req.url = std::string(url);
  auto res = httpDo(ctx, req);
  // httpDo wraps its errors, so the deadline is looked for along the whole chain.
  if (!res && is(res.error(), ErrDeadlineExceeded)) {
    return fail(errorf("GET {}: no answer within {}", url, formatDuration(limit)));
  }
  return res;
}

}  // namespace qb
