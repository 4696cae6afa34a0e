// The Web API and Socket Mode clients against the test Slack server and its faults.
#include "chat/slack.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "support/common.h"
#include "support/log_capture.h"
#include "support/slack_server.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

using test::LogCapture;

using test::waitFor;

class SlackTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(slack_.error(), ""); }
  test::SlackServer slack_;
  WebAPI api_{slack_.apiURL(), "xoxb-test", "xapp-test"};
  Context ctx_ = Context::background().withTimeout(30s);
};

TEST_F(SlackTest, WebAPICallsAndTheirErrors) {
  auto id = api_.AuthTest(ctx_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "UBOT");
  auto user = api_.UsersInfo(ctx_, "U1");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->DisplayName, "Ann");
  EXPECT_EQ(user->RealName, "Ann Example");
  auto link = api_.Permalink(ctx_, "C1", "1.000200");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(*link, "https://test.slack.com/archives/C1/p1000200");
  auto ts = api_.PostMessage(ctx_, "C1", "*bold* <@U1> & <https://x|y>", "1.000100");
  ASSERT_TRUE(ts) << ts.error().message();
  EXPECT_EQ(slack_.versions("C1", *ts), (std::vector<std::string>{"*bold* <@U1> & <https://x|y>"}));

  auto calls = slack_.record()["calls"];
  EXPECT_EQ(calls[1]["contentType"], "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[3]["contentType"], "application/json; charset=utf-8");
  EXPECT_EQ(calls[3]["args"]["thread_ts"], "1.000100");

  struct Case {
    json fault;
    std::string message;
  } cases[] = {
      {{{"method", "chat.update"}, {"error", "message_not_found"}},
       "chat.update: message_not_found"},
      // Bad answers are named by place, never quoted.
      {{{"method", "chat.update"}, {"raw", "<html>oops</html>"}},
       "chat.update: the answer is not a JSON object: line 1, column 1: expected a value"},
      {{{"method", "chat.update"}, {"raw", "[\"oops\"]"}},
       "chat.update: line 1, column 1: answer: cannot use array as an object"},
      {{{"method", "chat.update"}, {"raw", "{\"okay\": true}"}},
       "chat.update: the answer has no boolean \"ok\""},
      {{{"method", "chat.update"}, {"raw", "{\"ok\": \"oops\"}"}},
       "chat.update: line 1, column 8: answer.ok: cannot use string as a boolean"},
      {{{"method", "chat.update"}, {"raw", "{\"ok\": false, \"error\": [\"oops\"]}"}},
       "chat.update: unknown_error"},
      // Tried again a few times first.
      {{{"method", "chat.update"}, {"raw", "{}"}, {"status", 500}, {"times", 4}},
       "chat.update: HTTP 500 Internal Server Error"},
  };
  for (auto& c : cases) {
    slack_.control("fault", c.fault);
    auto st = api_.UpdateMessage(ctx_, "C1", *ts, "x");
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
  // Once more than that: the next call goes through.
  slack_.control("fault", {{"method", "chat.update"}, {"drop", true}, {"times", 3}});
  ASSERT_TRUE(api_.UpdateMessage(ctx_, "C1", *ts, "after a bad patch"));
  EXPECT_EQ(slack_.versions("C1", *ts).back(), "after a bad patch");
  auto missing = api_.UpdateMessage(ctx_, "C1", "9.9", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(WebAPI::slackCode(missing.error()), "message_not_found");

  // A refused token is named by Slack's code; the token itself appears nowhere.
  WebAPI wrong{slack_.apiURL(), "xoxb-secret-value", "xapp-secret-value"};
  auto refused = wrong.AuthTest(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "auth.test: invalid_auth");
  auto url = wrong.OpenConnection(ctx_);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message().find("secret"), std::string::npos);
}

TEST(SlackText, EntitiesBothWays) {
  struct Case {
    const char* slack;  // as Slack sends a user's text
    const char* typed;  // what the user typed
  } cases[] = {
      {"if (a &lt; b &amp;&amp; c)", "if (a < b && c)"},
      {"&amp;lt; is how you write &lt;", "&lt; is how you write <"},
      {"<@U123> see <https://x.test/?a=1&amp;b=2|the &lt;docs&gt;>",
       "<@U123> see <https://x.test/?a=1&b=2|the <docs>>"},
      {"&quot; &amp &#60; &", "&quot; &amp &#60; &"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeText(c.slack), c.typed) << c.slack;
  EXPECT_EQ(escapeText("#include <vector> && Vec<String> <!channel> <@U1>"),
            "#include &lt;vector&gt; &amp;&amp; Vec&lt;String&gt; &lt;!channel&gt; &lt;@U1&gt;");
  EXPECT_EQ(decodeText(escapeText("a<&amp;>b")), "a<&amp;>b");
}

// The event's text in an envelope's payload; "" when there is none.
std::string eventText(const Envelope& e) {
  const JsonValue* event = e.Payload.find("event");
  const JsonValue* text = event != nullptr ? event->find("text") : nullptr;
  return text != nullptr ? text->text() : "";
}

// Runs a SocketMode client on a thread; handed envelopes are kept in order.
class Listener {
 public:
  explicit Listener(WebAPI& api) : sm_(api) {
    thread_ = std::jthread([this] {
      result_ = sm_.Run(ctx_, [this](Envelope e) {
        if (hold_) hold_();
        std::lock_guard l(mu_);
        got_.push_back(std::move(e));
      });
    });
  }
  ~Listener() { stop(); }
  Status stop() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  std::vector<Envelope> got() {
    std::lock_guard l(mu_);
    return got_;
  }
  std::function<void()> hold_;

 private:
  SocketMode sm_;
  Context ctx_ = Context::background().withCancel();
  std::mutex mu_;
  std::vector<Envelope> got_;
  Status result_;
  std::jthread thread_;
};

TEST_F(SlackTest, SocketModeAcksFirstReconnectsAndDropsRepeats) {
  LogCapture logs;
  // Handling waits until the test sees the acknowledgement at the server.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  Listener l(api_);
  l.hold_ = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  auto first = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "one"}});
  ASSERT_TRUE(waitFor([&] {
    auto envs = slack_.record()["envelopes"];
    return envs.size() == 1 && envs[0]["acks"] == 1;
  }));
  EXPECT_TRUE(l.got().empty());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitFor([&] { return l.got().size() == 1; }));
  EXPECT_EQ(l.got()[0].Type, "events_api");
  EXPECT_EQ(eventText(l.got()[0]), "one");

  // Bad input is logged and dropped; the connection goes on.
  slack_.control("envelope", {{"raw", "not json"}});
  slack_.control("envelope", {{"raw", "{\"type\": 5, \"envelope_id\": \"e\"}"}});
  // A redelivery of an event already handed over is acknowledged and dropped.
  slack_.control("redeliver", {{"envelope_id", first["envelopes"][0]}});
  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "two"}});
  ASSERT_TRUE(waitFor([&] { return l.got().size() == 2; }));
  EXPECT_EQ(eventText(l.got()[1]), "two");

  // "disconnect", then a dropped connection: each time a fresh connection, nothing lost.
  slack_.control("disconnect");
  ASSERT_TRUE(waitFor([&] { return slack_.record()["connections"] == 2; }));
  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "three"}});
  ASSERT_TRUE(waitFor([&] { return l.got().size() == 3; }));
  slack_.control("drop");
  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "four"}});
  ASSERT_TRUE(waitFor([&] { return l.got().size() == 4; }));
  EXPECT_EQ(eventText(l.got()[3]), "four");
  EXPECT_EQ(slack_.record()["connections"], 3);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(l.got().size(), 4u);
  auto envelopes = slack_.record()["envelopes"];
  for (auto& e : envelopes) EXPECT_EQ(e["acks"], 1) << e.dump();

  auto st = l.stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled));
  auto log = logs.all();
  EXPECT_NE(log.find("not a JSON object was dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("envelope.type: cannot use number as a string"), std::string::npos) << log;
  EXPECT_NE(log.find("came again (attempt 1); dropped"), std::string::npos) << log;
  EXPECT_EQ(log.find("xapp-test"), std::string::npos) << log;
}

// Messages of any shape are dropped with a log line naming the place, never the value; the
// connection goes on.
TEST_F(SlackTest, SocketModeDropsHostileMessages) {
  LogCapture logs;
  Listener l(api_);
  ASSERT_TRUE(waitFor([&] { return slack_.record()["connections"] == 1; }));
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string raw;
    std::string logged;
  } cases[] = {
      {"xoxb-secret", "not a JSON object was dropped: line 1, column 1: expected a value"},
      {"{\"type\": \"xoxb-secret",
       "not a JSON object was dropped: line 1, column 22: unexpected end of input"},
      {"[\"xoxb-secret\"]", "line 1, column 1: envelope: cannot use array as an object"},
      {"null", "line 1, column 1: envelope: cannot use null as an object"},
      {R"({"type": "events_api", "envelope_id": ["xoxb-secret"]})",
       "a message was dropped: line 1, column 39: envelope.envelope_id: cannot use array as a "
       "string"},
      {R"({"type": "events_api", "envelope_id": "E1"})", "envelope E1 has no payload object"},
      {R"({"type": "events_api", "envelope_id": "E2", "payload": "xoxb-secret"})",
       "envelope E2: line 1, column 56: envelope.payload: cannot use string as an object; "
       "dropped"},
      {R"({"type": "interactive", "envelope_id": "E3", )"
       R"("payload": {"event_id": {"t": "xoxb-secret"}}})",
       "envelope E3: line 1, column 70: envelope.payload.event_id: cannot use object as a "
       "string; dropped"},
      {R"({"type": "events_api", "envelope_id": "E4", "payload": )" + deep + "}",
       "line 1, column 567: nested too deeply"},
  };
  for (const auto& c : cases) slack_.control("envelope", {{"raw", c.raw}});
  // A good message after them all is the only one handed over, whatever its retry count.
  slack_.control("envelope",
                 {{"raw", R"({"type": "events_api", "envelope_id": "E5", )"
                          R"("retry_attempt": "x", "payload": {"event": {"text": "fine"}}})"}});
  ASSERT_TRUE(waitFor([&] { return l.got().size() == 1; }));
  EXPECT_EQ(eventText(l.got()[0]), "fine");
  EXPECT_EQ(l.got()[0].RetryAttempt, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(l.got().size(), 1u);
  auto log = logs.all();
  for (const auto& c : cases) {
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged << "\n" << log;
  }
  EXPECT_EQ(log.find("xoxb-secret"), std::string::npos) << log;
}

TEST_F(SlackTest, SocketModeGivesUpOnARefusedAppToken) {
  WebAPI wrong{slack_.apiURL(), "xoxb-test", "xapp-wrong"};
  SocketMode sm(wrong);
  auto st = sm.Run(ctx_, [](Envelope) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "socket mode: apps.connections.open: invalid_auth");
}

}  // namespace
}  // namespace qb
