/*
 * Plays an agent over HTTP and WebSocket: a status endpoint with settable readiness, and /acp,
 * where each accepted connection runs the current session function. By default the first message
 * decides between a plain echo and an ACPSession. In an ACPSession the connection's thread only
 * reads and dispatches, while each prompt answers from its own thread. Session ids and the log
 * belong to TestAgent and outlive a connection; cancels and pending requests belong to the
 * ACPSession.
 */
#include "support/test_agent.h"

#include <cctype>
#include <list>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb::test {

namespace {

void echo(const Context& ctx, wsConn& conn) {
  while (true) {
    auto msg = conn.Read(ctx);
    if (!msg || !conn.Write(ctx, *msg)) return;
  }
}

// Looks only at the first place where the word is followed by a space: "slow 12x" gives 12. The
// result 0 means no number, which callers take as the mode not being asked for.
int numberAfter(const std::string& text, const std::string& word) {
  auto at = text.find(word + " ");
  if (at == std::string::npos) return 0;
  int n = 0;
  for (size_t i = at + word.size() + 1; i < text.size() && std::isdigit(text[i]); ++i) {
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

}  // namespace

// One ACP connection: the read loop answers requests; each prompt runs on a thread of its own so
// that it can wait for the answer to its permission request.
struct TestAgent::ACPSession {
  ACPSession(TestAgent& a, const Context& c, wsConn& w) : agent(a), ctx(c), conn(w) {}

  TestAgent& agent;
  const Context& ctx;
  wsConn& conn;
  // Keeps whole messages apart, since the read loop and the prompt threads write to the same
  // connection.
  std::mutex writeMu;
  // Guards waiting, nextID and cancelled.
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<Slot<json>>> waiting;
  int64_t nextID = 1000;
  std::set<std::string> cancelled;  // sessions whose running prompt was cancelled
  // Set once the read loop has ended, to stop a "stubborn" prompt early.
  std::atomic<bool> closed{false};
  std::list<std::jthread> prompts;

  // Takes the session's cancel, if one came.
  bool takeCancel(const std::string& session) {
    // Erasing reports and clears the cancel in one step, so one cancel ends at most one prompt.
    std::lock_guard l(mu);
    return cancelled.erase(session) > 0;
  }

  void send(const json& msg) {
    std::lock_guard l(writeMu);
    (void)conn.Write(ctx, msg.dump());
  }
  void reply(const json& id, json result) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }
  void update(const std::string& session, json u) {
    send({{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"sessionId", session}, {"update", std::move(u)}}}});
  }
  void chunk(const std::string& session, const std::string& text) {
    update(session, {{"sessionUpdate", "agent_message_chunk"},
                     {"content", {{"type", "text"}, {"text", text}}}});
  }
  // Must run on a prompt thread: the answer comes in through handle() on the read loop, which
  // would otherwise be waiting for itself. Gives null json when no answer comes within 10 s.
  json request(const std::string& method, json params) {
    auto slot = std::make_shared<Slot<json>>();
    int64_t id;
    {
      std::lock_guard l(mu);
      id = nextID++;
      // Registered before the request is sent, so that even an immediate answer finds its slot.
      waiting[id] = slot;
    }
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    auto r = slot->take(ctx.withTimeout(10s));
    return r ? *r : json();
  }

  // The first matching word wins, in the order fail, stubborn, slow, long, tool. A cancel left
  // from an earlier prompt is dropped before the ticks start, or it would end this one.
  void prompt(json id, std::string session, std::string text) {
    if (text.find("fail") != std::string::npos) {
      send({{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", -32603}, {"message", "the model is unavailable"}}}});
      return;
    }
    (void)takeCancel(session);
    if (int n = numberAfter(text, "stubborn"); n > 0) {
      // Without the check of closed, serve() would have to wait for the remaining ticks, 300 ms
      // each, when it joins this thread.
      for (int i = 1; i <= n && !closed; ++i) {
        chunk(session, fmt::format("tick {}\n", i));
        if (!ctx.sleep(300ms)) return;
      }
    } else if (int n = numberAfter(text, "slow"); n > 0) {
      for (int i = 1; i <= n; ++i) {
        chunk(session, fmt::format("tick {}\n", i));
        if (!ctx.sleep(300ms)) return;
        // Checked after the sleep, so a cancel takes effect once the current tick is out and
        // before the next one.
        if (takeCancel(session)) {
          reply(id, {{"stopReason", "cancelled"}});
          return;
        }
      }
    } else if (int n = numberAfter(text, "long"); n > 0) {
      std::string body;
      while (body.size() < static_cast<size_t>(n)) body += std::string(99, 'x') + "\n";
      // The loop overshoots by up to 99 bytes and this cuts it back: for 250 it builds 300, then
      // keeps two full lines and 50 "x".
      body.resize(n);
      chunk(session, body);
    } else if (text.find("tool") != std::string::npos) {
      update(session, {{"sessionUpdate", "tool_call"},
                       {"toolCallId", "call_1"},
                       {"title", "Reading notes.txt"},
                       {"kind", "read"},
                       {"status", "pending"}});
      json answer = request(
          "session/request_permission",
          {{"sessionId", session},
           {"toolCall", {{"toolCallId", "call_1"}, {"title", "Reading notes.txt"}}},
           {"options",
            {{{"optionId", "once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
             {{"optionId", "always"}, {"name", "Always allow"}, {"kind", "allow_always"}}}}});
      agent.log("permission " + answer["result"]["outcome"].value("optionId", std::string("?")));
      chunk(session, "done");
    } else {
      chunk(session, "You said: ");
      chunk(session, text);
    }
    reply(id, {{"stopReason", "end_turn"}});
  }

  // The caller has already read the first message to choose the protocol, so it is handled before
  // the next read. Text that is not a JSON object is skipped.
  void serve(const std::string& first) {
    std::string text = first;
    while (true) {
      json msg = json::parse(text, nullptr, false);
      if (msg.is_object()) handle(msg);
      auto next = conn.Read(ctx);
      if (!next) break;
      text = std::move(*next);
    }
    // Set before clear(), which joins the prompt threads; they use this object and the connection,
    // so they must end before serve() returns.
    closed = true;
    prompts.clear();
  }

  void handle(const json& msg) {
    std::string method = msg.value("method", "");
    // An id without a method is the answer to one of our own requests; it goes to the thread
    // waiting in request(), and an unknown id is ignored.
    if (method.empty() && msg.contains("id")) {
      std::lock_guard l(mu);
      auto it = waiting.find(msg["id"].get<int64_t>());
      if (it != waiting.end()) it->second->put(msg);
      return;
    }
    const json params = msg.value("params", json::object());
    const json id = msg.value("id", json());
    if (method == "initialize") {
      agent.log("initialize");
      reply(id, {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}});
    } else if (method == "session/new") {
      std::string sid = agent.newSession();
      agent.log("session/new " + sid);
      reply(id, {{"sessionId", sid}});
    } else if (method == "session/load") {
      std::string sid = params.value("sessionId", "");
      agent.log("session/load " + sid);
      // The ids are kept in the TestAgent, so a session made over one connection can be loaded
      // over another.
      if (agent.knows(sid)) {
        reply(id, nullptr);
      } else {
        send({{"jsonrpc", "2.0"},
              {"id", id},
              {"error", {{"code", -32602}, {"message", "unknown session"}}}});
      }
    } else if (method == "session/prompt") {
      std::string sid = params.value("sessionId", "");
      std::string text;
      for (auto& b : params.value("prompt", json::array())) text += b.value("text", "");
      agent.log("session/prompt " + sid + " " + text);
      // Captures copies because msg is gone once handle() returns. The separate thread leaves the
      // read loop free to receive the cancel or permission answer this prompt may need.
      prompts.emplace_back([this, id, sid, text] { prompt(id, sid, text); });
    } else if (method == "session/cancel") {
      std::string sid = params.value("sessionId", "");
      agent.log("session/cancel " + sid);
      std::lock_guard l(mu);
      cancelled.insert(sid);
    }
  }
};

void TestAgent::log(std::string line) {
  std::lock_guard l(logMu_);
  acpLog_.push_back(std::move(line));
}

std::string TestAgent::newSession() {
  std::lock_guard l(logMu_);
  std::string sid = fmt::format("sess-{}", ++nextSession_);
  sessions_.insert(sid);
  return sid;
}

bool TestAgent::knows(const std::string& sid) {
  std::lock_guard l(logMu_);
  return sessions_.count(sid) > 0;
}

std::vector<std::string> TestAgent::acpLog() const {
  std::lock_guard l(logMu_);
  return acpLog_;
}

void TestAgent::defaultSession(const Context& ctx, wsConn& conn) {
  auto first = conn.Read(ctx);
  if (!first) return;
  json msg = json::parse(*first, nullptr, false);
  // The default is a json value, not a string, so a method of another type compares unequal
  // instead of throwing.
  if (msg.is_object() && msg.value("method", json()) == "initialize") {
    ACPSession s(*this, ctx, conn);
    s.serve(*first);
    return;
  }
  // This message is already taken off the connection, so echo() would never see it.
  if (!conn.Write(ctx, *first)) return;
  echo(ctx, conn);
}

Result<std::unique_ptr<TestAgent>> TestAgent::start(const std::string& ip, int port,
                                                    std::string secret) {
  auto server = HttpServer::listen(fmt::format("{}:{}", ip, port));
  if (!server) return fail(server.error());
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<TestAgent>(new TestAgent(std::move(*server), std::move(secret)));
}

TestAgent::TestAgent(std::unique_ptr<HttpServer> server, std::string secret)
    : server_(std::move(server)),
      secret_(std::move(secret)),
      ctx_(Context::background().withCancel()),
      session_([this](const Context& ctx, wsConn& conn) { defaultSession(ctx, conn); }) {
  server_->handle("/status", [this](const HttpRequest&) {
    ++statusRequests_;
    std::lock_guard l(mu_);
    // 0 means ready, a positive count is used up one request at a time, and a negative one stays
    // not ready. After readyAfter(2) the replies are 503, 503, 200.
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
          // Copied so that the session runs without holding mu_; otherwise one open connection
          // would block /status and the setters. A later onSession() affects new connections only.
          session = session_;
        }
        session(ctx_, *conn);
        conn->Close();
      });
  // Started last, when the handlers and the members they use are in place.
  thread_ = std::jthread([this] { server_->serve(ctx_); });
}

TestAgent::~TestAgent() {
  ctx_.cancel();
  // Assigning an empty jthread joins the serving thread while server_ and ctx_ still exist;
  // without the cancel above, the join could wait forever.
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
