#include "support/test_agent.h"

#include <fmt/format.h>

namespace qb::test {

namespace {

void echo(const Context& ctx, wsConn& conn) {
  while (true) {
    auto msg = conn.Read(ctx);
    if (!msg || !conn.Write(ctx, *msg)) return;
  }
}

}  // namespace

Result<std::unique_ptr<TestAgent>> TestAgent::start(const std::string& ip, int port,
                                                    std::string secret) {
  auto server = HttpServer::listen(fmt::format("{}:{}", ip, port));
  if (!server) return fail(server.error());
  return std::unique_ptr<TestAgent>(new TestAgent(std::move(*server), std::move(secret)));
}

TestAgent::TestAgent(std::unique_ptr<HttpServer> server, std::string secret)
    : server_(std::move(server)),
      secret_(std::move(secret)),
      ctx_(Context::background().withCancel()),
      session_(echo) {
  server_->handle("/status", [this](const HttpRequest&) {
    ++statusRequests_;
    std::lock_guard l(mu_);
    if (notReadyLeft_ == 0) return HttpReply{200, "ok"};
    if (notReadyLeft_ > 0) --notReadyLeft_;
    return HttpReply{503, "starting"};
  });
  server_->handleWebSocket(
      "/acp",
      [this](const HttpRequest& req) -> std::optional<HttpReply> {
        if (req.header("X-Secret-Key") != secret_) return HttpReply{401, "wrong secret"};
        return std::nullopt;
      },
      [this](const HttpRequest&, std::unique_ptr<wsConn> conn) {
        std::function<void(const Context&, wsConn&)> session;
        {
          std::lock_guard l(mu_);
          session = session_;
        }
        session(ctx_, *conn);
        conn->Close();
      });
  thread_ = std::jthread([this] { server_->serve(ctx_); });
}

TestAgent::~TestAgent() {
  ctx_.cancel();
  thread_ = {};
}

std::string TestAgent::address() const {
  return server_->address();
}

void TestAgent::setReady(bool ready) {
  std::lock_guard l(mu_);
  notReadyLeft_ = ready ? 0 : -1;
}

void TestAgent::readyAfter(int n) {
  std::lock_guard l(mu_);
  notReadyLeft_ = n;
}

void TestAgent::onSession(std::function<void(const Context&, wsConn&)> session) {
  std::lock_guard l(mu_);
  session_ = std::move(session);
}

}  // namespace qb::test
