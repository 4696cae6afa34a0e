// The admin's endpoint: /metrics for Prometheus, /healthz (the process answers) and /readyz (it
// can do its work). It is bounded so that a slow scraper or a flood of connections costs the bot
// nothing it needs: few connections, few handlers, short deadlines, GET only, no request body.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/metrics.h"
#include "platform/websocket.h"

namespace qb {

// Null when ready; else the reason, one line.
using ReadyCheck = std::function<std::optional<std::string>()>;

class MetricsEndpoint {
 public:
  // Binds address ("host:port"; port 0 picks one).
  static Result<std::unique_ptr<MetricsEndpoint>> Listen(
      std::string_view address, ReadyCheck ready,
      metrics::Registry& registry = metrics::registry());

  // The bound address, "host:port".
  std::string Address() const { return server_->address(); }
  // Until ctx ends.
  Status Serve(const Context& ctx) { return server_->serve(ctx); }

  // What the server allows; a scrape is one small GET.
  static ServerLimits limits();

 private:
  explicit MetricsEndpoint(std::unique_ptr<HttpServer> s) : server_(std::move(s)) {}
  std::unique_ptr<HttpServer> server_;
};

}  // namespace qb
