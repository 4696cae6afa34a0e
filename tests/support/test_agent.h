// A stand-in for the goose agent in a container: GET /status and the WebSocket at /acp, guarded
// by the "X-Secret-Key" header.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

  // What each accepted /acp connection runs (on its own thread). The default speaks the Agent
  // Client Protocol when the first message is an "initialize" request (see below), and else
  // echoes every message back until the connection ends.
  void onSession(std::function<void(const Context&, wsConn&)> session);

  // The protocol as the default plays it: it can reopen sessions it made (over any connection),
  // and answers a prompt by its text:
  // - containing "slow N": N chunks "tick I\n", 300 ms apart; a "session/cancel" for the
  //   session ends it at the next tick with the stop reason "cancelled";
  // - containing "stubborn N": the same, deaf to "session/cancel"; it ends early only when the
  //   connection does;
  // - containing "long N": one chunk of N bytes, lines of 99 "x" and a line feed;
  // - containing "tool": a tool call "Reading notes.txt", a permission request (the chosen
  //   option is logged), then the chunk "done";
  // - containing "fail": a JSON-RPC error "the model is unavailable";
  // - anything else: the chunks "You said: " and the text.
  // Each request it got, in order: "initialize", "session/new S", "session/load S",
  // "session/prompt S TEXT", "permission OPTION", "session/cancel S".
  std::vector<std::string> acpLog() const;

 private:
  TestAgent(std::unique_ptr<HttpServer> server, std::string secret);

  std::unique_ptr<HttpServer> server_;
  std::string secret_;
  Context ctx_;
  std::mutex mu_;
  int notReadyLeft_ = -1;  // -1: not ready until told
  std::atomic<int> statusRequests_{0};
  std::function<void(const Context&, wsConn&)> session_;
  mutable std::mutex logMu_;
  std::vector<std::string> acpLog_;
  std::set<std::string> sessions_;
  int nextSession_ = 0;

  struct ACPSession;
  void defaultSession(const Context& ctx, wsConn& conn);
  void log(std::string line);
  std::string newSession();
  bool knows(const std::string& sid);
  std::jthread thread_;
};

}  // namespace qb::test
