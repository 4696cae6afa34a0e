// Stopping a running reply from its thread, with the built program, the test Slack server and
// the test agent's slow turns: the stop word, the stop reaction, who may stop, and an agent deaf
// to the cancel.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/master_fixture.h"
#include "chat/stop.h"
#include "support/msg_pipe.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

using test::waitFor;

const std::string kCancelled = "\n\n_(cancelled)_";

std::string ticks(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "tick " + std::to_string(i) + "\n";
  return out;
}

size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

class StoppingAReply : public test::MasterTest {
 protected:
  // The newest text of the thread's n-th reply of the bot (from 1), "" while there is none.
  std::string reply(const std::string& channel, const std::string& root, size_t n) {
    auto t = thread(channel, root);
    return t.size() < n ? "" : t[n - 1].back();
  }
  // Waits until the n-th reply shows at least two ticks.
  bool streaming(const std::string& channel, const std::string& root, size_t n) {
    return waitFor([&] { return reply(channel, root, n).starts_with(ticks(2)); });
  }
  // The reply ends with the cancelled note after some of the ticks, and no more came.
  void expectCancelled(const std::string& text) {
    ASSERT_TRUE(text.ends_with(kCancelled)) << text;
    std::string shown = text.substr(0, text.size() - kCancelled.size());
    EXPECT_TRUE(shown.starts_with(ticks(2))) << text;
    EXPECT_TRUE(ticks(60).starts_with(shown)) << text;
  }
};

TEST_F(StoppingAReply, TheWordStopsTheTurnAndTheSessionGoesOn) {
  auto master = start();
  ASSERT_FALSE(HasFailure());
  auto first = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "slow 60"}});
  const std::string root = first["ts"];
  ASSERT_TRUE(streaming("D1", root, 1)) << log();

  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "  Stop \n"}, {"thread_ts", root}});
  ASSERT_TRUE(waitFor([&] { return reply("D1", root, 1).ends_with(kCancelled); }, 10s)) << log();
  expectCancelled(reply("D1", root, 1));
  auto* agent = systemd_.agent("u-u1");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(count(agent->acpLog(), "session/cancel sess-1"), 1u);
  std::string out = log();
  EXPECT_NE(out.find(" stop: U1 stopped the reply in D1/" + root +
                     "; the agent answered the cancel after "),
            std::string::npos)
      << out;

  // Now the thread is idle: the word is a message to the agent, in the same session, and the
  // stopped turn gave it no reply of its own.
  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "stop"}, {"thread_ts", root}});
  ASSERT_TRUE(replyReads("D1", root, "You said: stop")) << log();
  EXPECT_EQ(thread("D1", root).size(), 2u);
  EXPECT_EQ(prompts("u-u1"), (std::vector<std::string>{"session/prompt sess-1 slow 60",
                                                       "session/prompt sess-1 stop"}));

  // A sentence is no stop: it waits for the turn and then reaches the agent.
  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "slow 6"}, {"thread_ts", root}});
  ASSERT_TRUE(waitFor([&] { return reply("D1", root, 3).starts_with(ticks(1)); })) << log();
  slack_.message(
      {{"channel", "D1"}, {"user", "U1"}, {"text", "stop the tests"}, {"thread_ts", root}});
  ASSERT_TRUE(replyReads("D1", root, "You said: stop the tests")) << log();
  EXPECT_EQ(reply("D1", root, 3), ticks(6));
  EXPECT_EQ(prompts("u-u1").back(), "session/prompt sess-1 stop the tests");
  EXPECT_EQ(count(agent->acpLog(), "session/cancel"), 1u);
}

TEST_F(StoppingAReply, ReactionsAndStrangersInAChannel) {
  slack_.control("users",
                 {{"users", json::array({{{"id", "U2"}, {"profile", {{"display_name", "Bea"}}}},
                                         {{"id", "U3"}, {"profile", {{"display_name", "Cy"}}}}})}});
  auto master = start();
  ASSERT_FALSE(HasFailure());
  auto mention = [&](const std::string& user, const std::string& text,
                     const std::string& threadTS = "") {
    json m = {{"channel", "C1"},
              {"user", user},
              {"text", "<@UBOT> " + text},
              {"channel_type", "channel"},
              {"mention", true}};
    if (!threadTS.empty()) m["thread_ts"] = threadTS;
    return slack_.message(m);
  };
  // Two threads of one container: U2 (no permissions) starts one, U1 the other.
  const std::string a = mention("U2", "slow 60")["ts"];
  const std::string b = mention("U1", "slow 60")["ts"];
  ASSERT_TRUE(streaming("C1", a, 1)) << log();
  ASSERT_TRUE(streaming("C1", b, 1)) << log();

  // A stranger's reaction is logged and changes nothing; the stranger's word is refused.
  const std::string replyA = slack_.replies("C1", a)[0]["ts"];
  slack_.reaction({{"channel", "C1"}, {"ts", replyA}, {"user", "U3"}});
  mention("U3", " STOP ", a);
  ASSERT_TRUE(waitFor([&] {
    return reply("C1", a, 2) == "Only Bea or this channel's super users can stop this reply.";
  })) << log();
  ASSERT_TRUE(waitFor([&] {
    return log().find(" stop: U3 may not stop the reply in C1/" + a +
                      "; the reaction changes nothing\n") != std::string::npos;
  })) << log();
  std::string before = reply("C1", a, 1);
  ASSERT_TRUE(waitFor([&] { return reply("C1", a, 1).size() > before.size(); })) << log();
  EXPECT_EQ(reply("C1", a, 1).find("cancelled"), std::string::npos);

  // The sender's reaction on the message that started the turn stops it.
  slack_.reaction({{"channel", "C1"}, {"ts", a}, {"user", "U2"}});
  ASSERT_TRUE(waitFor([&] { return reply("C1", a, 1).ends_with(kCancelled); }, 10s)) << log();
  expectCancelled(reply("C1", a, 1));

  // The other thread, busy all along, streams on over the same connection to its normal end.
  EXPECT_FALSE(reply("C1", b, 1).starts_with(ticks(60))) << reply("C1", b, 1);
  ASSERT_TRUE(replyReads("C1", b, ticks(60))) << log();
  auto* agent = systemd_.agent("c-c1");
  ASSERT_NE(agent, nullptr);
  auto acp = agent->acpLog();
  EXPECT_EQ(count(acp, "initialize"), 1u);
  EXPECT_EQ(count(acp, "session/cancel"), 1u);
  EXPECT_EQ(count(acp, "session/prompt"), 2u);
  EXPECT_NE(log().find(" stop: U2 stopped the reply in C1/" + a), std::string::npos) << log();
}

TEST_F(StoppingAReply, AnAgentDeafToTheCancelIsLeftAfterTenSeconds) {
  auto master = start();
  ASSERT_FALSE(HasFailure());
  // Two threads of one container, so on one agent connection.
  auto first = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "stubborn 200"}});
  auto other = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "slow 45"}});
  const std::string root = first["ts"];
  ASSERT_TRUE(streaming("D1", root, 1)) << log();
  ASSERT_TRUE(streaming("D1", other["ts"], 1)) << log();

  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "CANCEL"}, {"thread_ts", root}});
  ASSERT_TRUE(waitFor([&] { return reply("D1", root, 1).ends_with(kCancelled); }, 20s)) << log();
  std::string shown = reply("D1", root, 1);
  EXPECT_TRUE(ticks(200).starts_with(shown.substr(0, shown.size() - kCancelled.size()))) << shown;
  std::string out = log();
  EXPECT_NE(out.find(" stop: U1 stopped the reply in D1/" + root +
                     "; the agent did not answer the cancel within 10.0s, so the reply ended "
                     "without its answer\n"),
            std::string::npos)
      << out;

  // The other reply streams on to its end over the connection they share, and the next message
  // is answered over it too.
  ASSERT_TRUE(replyReads("D1", other["ts"], ticks(45))) << log();
  auto next = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "hello again"}});
  ASSERT_TRUE(replyReads("D1", next["ts"], "You said: hello again")) << log();
  auto acp = systemd_.agent("u-u1")->acpLog();
  EXPECT_EQ(count(acp, "initialize"), 1u);
}

TEST(RunningTurnStop, TheCancelWaitsUntilThePromptIsWritten) {
  auto [client, agent] = test::msgPipe();
  auto ctx = Context::background().withTimeout(10s);
  std::jthread init([&, agent = agent] {
    auto msg = agent->Read(ctx);
    ASSERT_TRUE(msg);
    json req = json::parse(*msg);
    json answer = {{"jsonrpc", "2.0"},
                   {"id", req["id"]},
                   {"result", {{"protocolVersion", 1}, {"agentCapabilities", json::object()}}}};
    ASSERT_TRUE(agent->Write(ctx, answer.dump()));
  });
  auto acp = ACP::NewACP(ctx, client);
  init.join();
  ASSERT_TRUE(acp) << acp.error().message();

  RunningTurn t(Context::background(), "D1", "1.1", "U1", true, "1.1", "1.2");
  ASSERT_TRUE(t.prompting(*acp, "s1"));
  RunningTurn::StopOutcome out;
  std::jthread stopper([&] { out = t.stop(5s); });
  // A cancel ahead of the prompt would find no turn: nothing is sent yet.
  EXPECT_FALSE(agent->Read(Context::background().withTimeout(300ms)));
  t.promptSent();
  auto cancel = agent->Read(ctx);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(json::parse(*cancel)["method"], "session/cancel");
  t.promptEnded();
  stopper.join();
  EXPECT_EQ(out.what, RunningTurn::Stop::Cancelled);
  EXPECT_FALSE(t.abandoned());
}

TEST(StopWord, OnlyTheWholeWord) {
  struct Case {
    const char* text;
    bool stop;
  } cases[] = {
      {"stop", true},
      {"STOP", true},
      {" Cancel\n", true},
      {"cAnCeL", true},
      {"stop the tests", false},
      {"can you stop", false},
      {"stop!", false},
      {"stopp", false},
      {"", false},
      {"halt", false},
  };
  for (auto& c : cases) EXPECT_EQ(isStopWord(c.text), c.stop) << c.text;
}

TEST(StopWord, WhoMayStop) {
  PermissionsConfig p;
  p.Managers = {"UM"};
  p.Default = {{"UA", {"all"}}, {"UK", {"manage"}}, {"UE", {}}};
  p.Channels = {{"C2", {{"UX", {"keep"}}}}};
  struct Case {
    bool dm;
    const char* channel;
    const char* user;
    bool may;
  } cases[] = {
      {true, "D1", "US", true},    // the owner
      {true, "D1", "UA", false},   // a DM has no super users
      {false, "C1", "US", true},   // the sender
      {false, "C1", "UA", true},   // a super user
      {false, "C1", "UK", true},   // "manage" is an action too
      {false, "C1", "UE", false},  // listed, holding nothing
      {false, "C1", "UM", true},   // a manager
      {false, "C1", "UZ", false},  // anyone else
      {false, "C2", "UX", true},   // the channel's own list governs
      {false, "C2", "UA", false}, {false, "C2", "UM", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(mayStop(p, c.dm, c.channel, "US", c.user), c.may) << c.channel << " " << c.user;
  }
}

}  // namespace
}  // namespace qb
