/*
 * Tests the ACP client over an in-memory message pipe, with the test itself playing the agent at
 * the other end. Client calls block until they are answered, so the fixture runs the agent's side
 * as a script on a second thread while the test thread makes the call, then joins the script
 * before the next one starts. Requests are compared whole, ids included, so a request that is
 * missing, extra or out of order fails the test. Requests and notifications coming from the agent
 * are covered too, as are cancellation, a closed connection and destruction of the client on its
 * own reading thread.
 */
#include "agent/acp.h"

#include <array>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/msg_pipe.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

// The client offers neither file access nor a terminal, which matches the "method not supported"
// answers tested below. It is compared for equality, so a new capability in the client must be
// added here as well.
const json kInitParams = json::parse(R"({"protocolVersion": 1, "clientCapabilities":
    {"fs": {"readTextFile": false, "writeTextFile": false}, "terminal": false}})");

// The agent's end of the connection, driven by the test.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::shared_ptr<msgConn> conn) : conn_(std::move(conn)) {}

  // The next message the client sent; null when there is none within a few seconds.
  json next() {
    // A timeout and a closed connection look the same to the caller: both give null.
    auto m = conn_->Read(Context::background().withTimeout(5s));
    if (!m) return nullptr;
    return json::parse(*m);
  }

  // Reads a request, checks its method, params and id, runs meanwhile (the agent at work), and
  // answers with reply's members.
  void expect(const std::string& method, const json& params, json reply,
              const std::function<void()>& meanwhile = {}) {
    json req = next();
    // A failed ASSERT leaves only this function: the rest of the script still runs, and the
    // client's call, left without an answer, ends at its own timeout.
    ASSERT_TRUE(req.is_object()) << "no " << method;
    EXPECT_EQ(req.value("method", ""), method);
    EXPECT_EQ(req["params"], params) << method;
    ASSERT_TRUE(req["id"].is_number_integer());
    // Ids must run 1, 2, 3 without gaps. Only expect counts them, so a script that takes a request
    // with next() cannot go on to use expect on the same agent.
    EXPECT_EQ(req["id"].get<int64_t>(), ++lastID_) << method;
    // Whatever this sends goes out before the answer, while the client's call is still waiting.
    if (meanwhile) meanwhile();
    // The reply is a copy, completed here into a full message. An empty object therefore becomes a
    // response with neither result nor error.
    reply["jsonrpc"] = "2.0";
    reply["id"] = req["id"];
    send(reply);
  }

  void send(const json& msg) { ASSERT_TRUE(conn_->Write(Context::background(), msg.dump())); }
  void sendRaw(std::string_view text) { ASSERT_TRUE(conn_->Write(Context::background(), text)); }

  void update(const std::string& session, const json& update) {
    // There is no id, which makes this a notification that the client must not answer.
    send({{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"sessionId", session}, {"update", update}}}});
  }

  void close() { (void)conn_->Close(); }

 private:
  std::shared_ptr<msgConn> conn_;
  int64_t lastID_ = 0;
};

class ACPTest : public testing::Test {
 protected:
  ACPTest() {
    auto [client, agent] = test::msgPipe();
    clientEnd_ = client;
    agent_ = std::make_unique<ScriptedAgent>(agent);
  }

  // Runs the agent's part of a scenario beside the client's.
  void script(std::function<void(ScriptedAgent&)> fn) {
    // The new thread starts before the assignment joins an old one, so call finishScript first, or
    // two scripts would read from the same agent. A script that refers to a test's local variables
    // must also be joined before those go out of scope.
    script_ = std::jthread([this, fn = std::move(fn)] { fn(*agent_); });
  }
  void finishScript() {
    if (script_.joinable()) script_.join();
  }

  // A client initialised against an agent that can or cannot reopen sessions.
  std::shared_ptr<ACP> connect(bool canLoad) {
    // This uses up id 1, so the first request of a test's own script carries id 2.
    script([canLoad](ScriptedAgent& a) {
      a.expect("initialize", kInitParams,
               {{"result",
                 {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", canLoad}}}}}});
    });
    auto c = ACP::NewACP(ctx(), clientEnd_);
    finishScript();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    // Null on failure, because an ASSERT cannot be used in a function that returns a value;
    // callers check the pointer themselves.
    return c ? *c : nullptr;
  }

  // Each call gets a fresh limit, so an unanswered request fails the test instead of hanging it.
  // It is longer than the agent's 5 second read, so the agent's side gives up first.
  static Context ctx() { return Context::background().withTimeout(10s); }

  std::shared_ptr<msgConn> clientEnd_;
  std::unique_ptr<ScriptedAgent> agent_;
  // Declared last and so destroyed first: the thread is joined while the agent and the pipe it
  // uses still exist.
  std::jthread script_;
};

TEST_F(ACPTest, InitializeSetsCanLoad) {
  struct Case {
    json result;
    bool canLoad;
  };
  // Only an explicit true turns loading on. A missing flag, missing capabilities, an empty result
  // and a null result all mean false, and none of them makes the handshake fail.
  std::vector<Case> cases = {
      {{{"agentCapabilities", {{"loadSession", true}}}}, true},
      {{{"agentCapabilities", {{"loadSession", false}}}}, false},
      {{{"agentCapabilities", json::object()}}, false},
      {json::object(), false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // A client sends initialize once, so each case needs its own pipe and agent. The thread is
    // declared after the agent, so it is joined before the agent goes.
    auto [client, agent] = test::msgPipe();
    ScriptedAgent a(agent);
    std::jthread t([&] { a.expect("initialize", kInitParams, {{"result", c.result}}); });
    auto acp = ACP::NewACP(ctx(), client);
    ASSERT_TRUE(acp.has_value()) << c.result.dump() << ": " << acp.error().message();
    EXPECT_EQ((*acp)->CanLoad(), c.canLoad) << c.result.dump();
  }
}

// When the agent refuses the handshake, the caller gets no client that it could close, so NewACP
// has to close the connection itself. The agent's code and message both appear in the error.
TEST_F(ACPTest, FailedInitializeClosesTheConnection) {
  script([](ScriptedAgent& a) {
    a.expect("initialize", kInitParams,
             {{"error", {{"code", -32602}, {"message", "unsupported version"}}}});
  });
  auto c = ACP::NewACP(ctx(), clientEnd_);
  finishScript();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "agent error -32602: unsupported version");
  EXPECT_TRUE(agent_->next().is_null());  // the connection is closed
}

// The extra pair of braces makes prompt an array with one text block in it; without it the value
// would be a plain object and would not match what the client sends.
json promptParams(const std::string& session, const std::string& text) {
  return {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", text}}}}};
}

// Seven updates are sent during the turn and five must arrive: the one for another session and the
// one that does not decode are dropped, without disturbing the order of the rest.
TEST_F(ACPTest, PromptDeliversTheSessionsUpdatesInOrder) {
  auto c = connect(false);
  ASSERT_TRUE(c);
  script([](ScriptedAgent& a) {
    a.expect("session/new", {{"cwd", "/home/u"}, {"mcpServers", json::array()}},
             {{"result", {{"sessionId", "s1"}}}});
    // LoadSession of s1 sends nothing: the next request is the prompt, with the next id.
    a.expect("session/prompt", promptParams("s1", "hello"),
             {{"result", {{"stopReason", "end_turn"}}}}, [&] {
               a.update("s1", {{"sessionUpdate", "agent_message_chunk"},
                               {"content", {{"type", "text"}, {"text", "Hel"}}}});
               a.update("other", {{"sessionUpdate", "agent_message_chunk"},
                                  {"content", {{"type", "text"}, {"text", "not mine"}}}});
               a.update("s1", {{"sessionUpdate", "tool_call"},
                               {"toolCallId", "t1"},
                               {"title", "Reading file"},
                               {"status", "pending"},
                               {"content", json::array()}});
               // A chunk that is not text is still delivered, with its text left empty; this is
               // the third entry of the expected list.
               a.update("s1", {{"sessionUpdate", "agent_message_chunk"},
                               {"content", {{"type", "image"}, {"data", "AAAA"}}}});
               a.update("s1", {{"sessionUpdate", "tool_call_update"}, {"status", "completed"}});
               a.update("s1", {{"sessionUpdate", 7}});  // does not decode: skipped
               a.update("s1", {{"sessionUpdate", "agent_message_chunk"},
                               {"content", {{"type", "text"}, {"text", "lo"}}}});
             });
    // After the turn the session's updates have no receiver.
    a.update("s1", {{"sessionUpdate", "agent_message_chunk"},
                    {"content", {{"type", "text"}, {"text", "late"}}}});
    // The client never opened s2, yet the prompt goes out: Prompt does not require a session to be
    // created or loaded first.
    a.expect("session/prompt", promptParams("s2", "again"), {{"result", nullptr}});
  });
  auto id = c->NewSession(ctx(), "/home/u");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "s1");
  // This agent cannot reopen sessions, and the call still succeeds, because s1 is already open
  // from NewSession and that is looked at before the agent's ability to load.
  EXPECT_TRUE(c->LoadSession(ctx(), "s1", "/home/u").has_value());

  std::vector<Update> got;
  int sent = 0;
  auto reason = c->Prompt(
      ctx(), "s1", "hello", [&](const Update& u) { got.push_back(u); }, [&] { ++sent; });
  ASSERT_TRUE(reason.has_value()) << reason.error().message();
  EXPECT_EQ(*reason, "end_turn");
  // Told once that the prompt is written.
  EXPECT_EQ(sent, 1);
  // Each row holds kind, text, title and status, with an empty string where the update carried no
  // such value.
  std::vector<std::array<std::string, 4>> want = {
      {"agent_message_chunk", "Hel", "", ""}, {"tool_call", "", "Reading file", "pending"},
      {"agent_message_chunk", "", "", ""},    {"tool_call_update", "", "", "completed"},
      {"agent_message_chunk", "lo", "", ""},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ((std::array{got[i].Kind, got[i].Text, got[i].Title, got[i].Status}), want[i]) << i;
  }

  // A null result is no error and leaves the stop reason empty. The late update, read before
  // this answer, reached nobody.
  std::vector<Update> second;
  reason = c->Prompt(ctx(), "s2", "again", [&](const Update& u) { second.push_back(u); });
  ASSERT_TRUE(reason.has_value()) << reason.error().message();
  EXPECT_EQ(*reason, "");
  EXPECT_TRUE(second.empty());
  // The first prompt's callback was not called again after its turn ended.
  EXPECT_EQ(got.size(), want.size());
  finishScript();
}

// Covers how an answer becomes Prompt's result. An absent or null result counts as success with an
// empty reason, while an error object or a result of the wrong type becomes an error.
TEST_F(ACPTest, PromptOutcomes) {
  struct Case {
    std::string name;
    json reply;
    std::string reason;  // when it succeeds
    std::string error;   // otherwise
  };
  std::vector<Case> cases = {
      {"stop reason", {{"result", {{"stopReason", "max_tokens"}}}}, "max_tokens", ""},
      {"null result", {{"result", nullptr}}, "", ""},
      {"no result", json::object(), "", ""},
      {"error object",
       {{"error", {{"code", -32603}, {"message", "Internal error"}}}},
       "",
       "agent error -32603: Internal error"},
      {"undecodable result",
       {{"result", {{"stopReason", 5}}}},
       "",
       // Where the value is wrong, never the value itself.
       "decoding session/prompt result: line 1, column * result.stopReason: cannot use number as "
       "a string"},
  };
  auto c = connect(true);
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    script([&](ScriptedAgent& a) {
      // The case's name doubles as the prompt text, so a request left over from another case would
      // not match.
      a.expect("session/prompt", promptParams("s", tc.name), tc.reply, [&] {
        // Messages this client cannot use are skipped on the way.
        a.sendRaw("not json");
        a.sendRaw(R"([1, 2])");
        a.sendRaw(R"({"jsonrpc": "2.0", "id": "not-a-number", "result": {}})");
        // A well-formed response whose id belongs to no waiting call; it must neither end this
        // prompt nor break the connection.
        a.sendRaw(R"({"jsonrpc": "2.0", "id": 9999, "result": {}})");
        a.sendRaw(R"({"jsonrpc": "2.0", "method": "session/update", "params": 5})");
        // With no id there is nothing to answer. If the client replied anyway, the next case's
        // expect would read that reply in place of its request.
        a.sendRaw(R"({"jsonrpc": "2.0", "method": "unknown/notification"})");
      });
    });
    auto r = c->Prompt(ctx(), "s", tc.name, [](const Update&) {});
    finishScript();
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().message();
      EXPECT_EQ(*r, tc.reason) << tc.name;
    } else {
      ASSERT_FALSE(r.has_value()) << tc.name;
      // "*" stands for the column number and its colon.
      const std::string& msg = r.error().message();
      // Splitting at the star leaves the column free: the message must start with everything up to
      // "column " and end with " result.stopReason: cannot use number as a string".
      size_t star = tc.error.find('*');
      if (star == std::string::npos) {
        EXPECT_EQ(msg, tc.error) << tc.name;
      } else {
        EXPECT_TRUE(msg.starts_with(tc.error.substr(0, star)) &&
                    msg.ends_with(tc.error.substr(star + 1)))
            << tc.name << ": " << msg;
      }
    }
  }
}

TEST_F(ACPTest, LoadSession) {
  // An agent that cannot reopen sessions is not asked to.
  auto c = connect(false);
  ASSERT_TRUE(c);
  // No script is running here. If the client did send a request, nobody would answer it and the
  // error would be a different one.
  auto st = c->LoadSession(ctx(), "old", "/home/u");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "this agent can't reopen old sessions");

  // A second client needs a new pipe, and a new ScriptedAgent whose id count starts from zero
  // again. Both must be in place before connect, which uses them.
  auto [client, agent] = test::msgPipe();
  clientEnd_ = client;
  agent_ = std::make_unique<ScriptedAgent>(agent);
  c = connect(true);
  ASSERT_TRUE(c);
  script([](ScriptedAgent& a) {
    a.expect("session/load",
             {{"sessionId", "old"}, {"cwd", "/home/u"}, {"mcpServers", json::array()}},
             {{"result", nullptr}});
    // The second LoadSession sends nothing; a failing load is not remembered.
    a.expect("session/load",
             {{"sessionId", "gone"}, {"cwd", "/home/u"}, {"mcpServers", json::array()}},
             {{"error", {{"code", -32002}, {"message", "Resource not found"}}}});
    a.expect("session/load",
             {{"sessionId", "gone"}, {"cwd", "/home/u"}, {"mcpServers", json::array()}},
             {{"result", json::object()}});
  });
  EXPECT_TRUE(c->LoadSession(ctx(), "old", "/home/u").has_value());
  // Were this repeat sent to the agent, it would arrive as id 3 with session "old", where the
  // script expects "gone".
  EXPECT_TRUE(c->LoadSession(ctx(), "old", "/home/u").has_value());
  st = c->LoadSession(ctx(), "gone", "/home/u");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "agent error -32002: Resource not found");
  // The failed load left no trace, so the client asks again and this time gets a good answer.
  EXPECT_TRUE(c->LoadSession(ctx(), "gone", "/home/u").has_value());
  finishScript();
}

TEST_F(ACPTest, NewSessionNeedsAnID) {
  auto c = connect(true);
  ASSERT_TRUE(c);
  // An empty string counts as no id, just like a null result or a missing member; a session
  // without an id could not be addressed later.
  for (json result : {json(nullptr), json::object(), json{{"sessionId", ""}}}) {
    script([&](ScriptedAgent& a) {
      a.expect("session/new", {{"cwd", "/"}, {"mcpServers", json::array()}}, {{"result", result}});
    });
    auto id = c->NewSession(ctx(), "/");
    finishScript();
    ASSERT_FALSE(id.has_value()) << result.dump();
    EXPECT_EQ(id.error().message(), "agent returned no session id");
  }
}

// No script is needed: the client is not inside a call, so its own reading thread answers while
// the test thread plays the agent. The replies are compared whole, and the id must come back in
// the type it had, number or string.
TEST_F(ACPTest, AnswersTheAgentsRequests) {
  struct Case {
    json id;
    std::string method;
    json params;
    json answer;  // the reply's members besides jsonrpc and id
  };
  // Builds the parameters of a permission request from pairs of option id and kind, kept in the
  // order given.
  auto options = [](std::vector<std::pair<std::string, std::string>> opts) {
    json list = json::array();
    for (auto& [id, kind] : opts) list.push_back({{"optionId", id}, {"name", id}, {"kind", kind}});
    return json{{"sessionId", "s1"}, {"toolCall", {{"toolCallId", "t1"}}}, {"options", list}};
  };
  auto selected = [](std::string id) {
    return json{{"result", {{"outcome", {{"outcome", "selected"}, {"optionId", id}}}}}};
  };
  json cancelled = {{"result", {{"outcome", {{"outcome", "cancelled"}}}}}};
  // The first allow_always option wins, even after an allow_once: from once, always, always2 the
  // answer is "always". Without one, the first allow_once is taken, so no, once, once2 gives
  // "once". With only rejections, or no options, the answer is "cancelled" and no rejecting option
  // is picked.
  std::vector<Case> cases = {
      {7, "session/request_permission",
       options({{"once", "allow_once"}, {"always", "allow_always"}, {"always2", "allow_always"}}),
       selected("always")},
      {"p-1", "session/request_permission",
       options({{"no", "reject_once"}, {"once", "allow_once"}, {"once2", "allow_once"}}),
       selected("once")},
      {8, "session/request_permission",
       options({{"no", "reject_once"}, {"never", "reject_always"}}), cancelled},
      {9, "session/request_permission", options({}), cancelled},
      {"abc",
       "fs/read_text_file",
       {{"sessionId", "s1"}, {"path", "/etc/passwd"}},
       {{"error",
         {{"code", -32601},
          {"message", "method not supported by this client: fs/read_text_file"}}}}},
      {42,
       "terminal/create",
       {{"sessionId", "s1"}, {"command", "ls"}},
       {{"error",
         {{"code", -32601}, {"message", "method not supported by this client: terminal/create"}}}}},
  };
  auto c = connect(true);
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    agent_->send({{"jsonrpc", "2.0"}, {"id", tc.id}, {"method", tc.method}, {"params", tc.params}});
    json want = tc.answer;
    want["jsonrpc"] = "2.0";
    want["id"] = tc.id;
    EXPECT_EQ(agent_->next(), want) << tc.method << " " << tc.id.dump();
  }
}

// A prompt whose answer can no longer come must end with an error at once instead of waiting for
// its own timeout, and Done() must report the end of the connection.
TEST_F(ACPTest, ClosedConnectionEndsAWaitingPrompt) {
  auto c = connect(true);
  ASSERT_TRUE(c);
  script([](ScriptedAgent& a) {
    json req = a.next();
    EXPECT_EQ(req.value("method", ""), "session/prompt");
    a.close();
  });
  auto r = c->Prompt(ctx(), "s1", "hi", [](const Update&) {});
  finishScript();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection to goose closed: pipe closed");
  EXPECT_TRUE(c->Done().done());
  // Every later call fails the same way at once.
  auto id = c->NewSession(ctx(), "/");
  ASSERT_FALSE(id.has_value());
}

TEST_F(ACPTest, CancelledPromptSendsSessionCancel) {
  auto c = connect(true);
  ASSERT_TRUE(c);
  auto promptCtx = Context::background().withCancel();
  script([&](ScriptedAgent& a) {
    json req = a.next();
    EXPECT_EQ(req.value("method", ""), "session/prompt");
    // Cancelling only after the request has been read makes sure that the prompt was sent and is
    // waiting; an earlier cancel could end the call before anything was written.
    promptCtx.cancel();
    EXPECT_EQ(a.next(), json::parse(R"({"jsonrpc": "2.0", "method": "session/cancel",
                                        "params": {"sessionId": "s1"}})"));
    // The turn's answer comes after the cancel and finds nobody waiting.
    a.send({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"stopReason", "cancelled"}}}});
  });
  auto r = c->Prompt(promptCtx, "s1", "hi", [](const Update&) {});
  finishScript();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  // Giving up one call does not end the connection, and neither does the late answer to it.
  EXPECT_FALSE(c->Done().done());
}

TEST_F(ACPTest, CancelLeavesThePromptWaitingForTheAnswer) {
  auto c = connect(true);
  ASSERT_TRUE(c);
  // Carries the result of Cancel from the script's thread to the test's thread, where it is
  // checked.
  Slot<bool> cancelled;
  script([&](ScriptedAgent& a) {
    json req = a.next();
    EXPECT_EQ(req.value("method", ""), "session/prompt");
    (void)cancelled.put(c->Cancel("s1").has_value());
    // The message is the same as when the caller's context is cancelled. The difference is on the
    // client's side: here Prompt stays until the agent answers and succeeds with the reason
    // "cancelled".
    EXPECT_EQ(a.next(), json::parse(R"({"jsonrpc": "2.0", "method": "session/cancel",
                                        "params": {"sessionId": "s1"}})"));
    // What the agent sent before its answer still reaches the prompt.
    a.update("s1", {{"sessionUpdate", "agent_message_chunk"},
                    {"content", {{"type", "text"}, {"text", "so far"}}}});
    a.send({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"stopReason", "cancelled"}}}});
  });
  std::string text;
  auto r = c->Prompt(ctx(), "s1", "hi", [&](const Update& u) { text += u.Text; });
  finishScript();
  EXPECT_EQ(cancelled.take(ctx()).value_or(false), true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "cancelled");
  EXPECT_EQ(text, "so far");
}

TEST_F(ACPTest, ConcurrentCallsGetTheirOwnResponses) {
  auto c = connect(true);
  ASSERT_TRUE(c);
  // The agent answers two prompts of different sessions in the opposite order.
  script([](ScriptedAgent& a) {
    // Either thread may get its prompt out first, so the session is read from each request rather
    // than assumed.
    json first = a.next(), second = a.next();
    for (const json& req : {second, first}) {
      std::string session = req["params"]["sessionId"];
      a.update(session, {{"sessionUpdate", "agent_message_chunk"},
                         {"content", {{"type", "text"}, {"text", "for " + session}}}});
      // The session's name is sent back as the stop reason, so answers handed to the wrong call
      // would show as "a" and "b" swapped.
      a.send({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"stopReason", session}}}});
    }
  });
  std::string textA, textB;
  Result<std::string> ra, rb;
  {
    // Both threads are joined at the end of this block, before the results and texts they write
    // are read.
    std::jthread ta(
        [&] { ra = c->Prompt(ctx(), "a", "x", [&](const Update& u) { textA += u.Text; }); });
    std::jthread tb(
        [&] { rb = c->Prompt(ctx(), "b", "x", [&](const Update& u) { textB += u.Text; }); });
  }
  finishScript();
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  EXPECT_EQ(*ra, "a");
  EXPECT_EQ(*rb, "b");
  EXPECT_EQ(textA, "for a");
  EXPECT_EQ(textB, "for b");
}

// Drops the value so that calls with different result types fit in one list of functions.
Status statusOf(const Result<std::string>& r) {
  if (!r) return fail(r.error());
  return {};
}

TEST_F(ACPTest, ErrorWithANullCodeIsAnAgentError) {
  // Every operation that calls the agent meets the same answer; none may throw.
  json answer = {{"error", {{"code", nullptr}, {"message", "boom"}}}};
  {
    auto [client, agent] = test::msgPipe();
    ScriptedAgent a(agent);
    // Initialize is tried on a pipe of its own, as its failure leaves no client for the other
    // calls. The agent's expect works on a copy, so answer itself is unchanged afterwards.
    std::jthread t([&] { a.expect("initialize", kInitParams, answer); });
    auto acp = ACP::NewACP(ctx(), client);
    ASSERT_FALSE(acp.has_value());
    EXPECT_EQ(acp.error().message(), "agent error 0: boom");
  }
  auto c = connect(true);
  ASSERT_TRUE(c);
  std::vector<std::pair<std::string, std::function<Status()>>> calls = {
      {"session/new", [&] { return statusOf(c->NewSession(ctx(), "/")); }},
      {"session/load", [&] { return c->LoadSession(ctx(), "s", "/"); }},
      {"session/prompt",
       [&] { return statusOf(c->Prompt(ctx(), "s", "hi", [](const Update&) {})); }},
  };
  for (const auto& [method, call] : calls) {
    script([&](ScriptedAgent& a) {
      json req = a.next();
      EXPECT_EQ(req.value("method", ""), method);
      answer["jsonrpc"] = "2.0";
      // The script writes to the shared answer, which is sound because each script is joined
      // before the next begins. The id must be the current request's, or the call would not be
      // matched and would time out.
      answer["id"] = req["id"];
      a.send(answer);
    });
    auto st = call();
    finishScript();
    ASSERT_FALSE(st.has_value()) << method;
    EXPECT_EQ(st.error().message(), "agent error 0: boom") << method;
  }
}

// Covers a client destroyed on its own reading thread. A thread cannot join itself, so the
// destructor must not wait for that thread in this case.
TEST_F(ACPTest, LastReferenceDroppedInADoneCallback) {
  auto c = connect(true);
  ASSERT_TRUE(c);
  // Written on the client's thread and polled on this one, hence atomic. It is set after reset()
  // returns, so true also means that the destructor has finished.
  std::atomic<bool> gone{false};
  // Runs on the read loop's thread when the connection ends, and destroys the client there.
  auto reg = c->Done().onDone([&] {
    c.reset();
    gone = true;
  });
  agent_->close();
  // Waits about 5 seconds at most, so a destructor that hangs shows up as a failed check.
  for (int i = 0; i < 5000 && !gone; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace qb
