/*
 * Binds an HTTP server, gives it its limits and three routes, and hands it over in an object that
 * answers requests once Serve runs.
 */
#include "startup/endpoint.h"

#include <chrono>

namespace qb {

using namespace std::chrono_literals;

ServerLimits MetricsEndpoint::limits() {
  ServerLimits l;
  l.connections = 16;
  l.perAddress = 8;
  l.headTimeout = 2s;
  l.requestTimeout = 5s;
  l.maxBody = 0;
  l.handlers = 4;
  return l;
}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Listen(std::string_view address,
                                                                 ReadyCheck ready,
                                                                 metrics::Registry& registry) {
  auto server = HttpServer::listen(address);
  if (!server) return fail(wrap(server.error(), "metrics"));
  auto& s = **server;
  s.setLimits(limits());
  // The registry is held by reference and rendered anew for each request, so it must outlive the
  // endpoint.
  s.handle("/metrics", [&registry](const HttpRequest&) {
    return HttpReply{200, registry.render(), {}, "text/plain; version=0.0.4; charset=utf-8"};
  });
  s.handle("/healthz", [](const HttpRequest&) { return HttpReply{200, "ok\n"}; });
  s.handle("/readyz", [ready = std::move(ready)](const HttpRequest&) {
    // An empty answer means ready; a reason without a newline is sent whole, while "a\nb" becomes
    // "a" with status 503.
    auto reason = ready();
    if (!reason) return HttpReply{200, "ready\n"};
    // One line, whatever the check said.
    std::string line = reason->substr(0, reason->find('\n'));
    return HttpReply{503, line + "\n"};
  });
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(*server)));
}

}  // namespace qb
