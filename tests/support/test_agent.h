// A stand-in for the goose agent in a container: GET /status and the WebSocket at /acp, guarded
// by the "X-Secret-Key" header.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/websocket.h"

namespace qb::test {

class TestAgent {
 public:
  // Serves on ip:port. /status answers 503 until the agent is made ready.
  static Result<std::unique_ptr<TestAgent>> start(const std::string& ip, int port,
                                                  std::string secret);
  // Stops serving, closing open connections.
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  // "ip:port".
  std::string address() const;
  const std::string& secret() const { return secret_; }

  void setReady(bool ready);
  // The next n requests to /status get 503, every later one 200.
  void readyAfter(int n);
  int statusRequests() const { return statusRequests_; }

  // What each accepted /acp connection runs (on its own thread); the default echoes every
  // message back until the connection ends.
  void onSession(std::function<void(const Context&, wsConn&)> session);

 private:
  TestAgent(std::unique_ptr<HttpServer> server, std::string secret);

  std::unique_ptr<HttpServer> server_;
  std::string secret_;
  Context ctx_;
  std::mutex mu_;
  int notReadyLeft_ = -1;  // -1: not ready until told
  std::atomic<int> statusRequests_{0};
  std::function<void(const Context&, wsConn&)> session_;
  std::jthread thread_;
};

}  // namespace qb::test
