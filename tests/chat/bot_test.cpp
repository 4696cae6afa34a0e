// The built program in master mode against the test Slack server, with the host doubles (btrfs
// on a loop image, the fake systemd) and the test agent: chat messages become agent turns.
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/bot.h"
#include "chat/master_fixture.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

using BotTest = test::MasterTest;
using test::Master;
using test::waitFor;

TEST_F(BotTest, DirectMessagesChannelMentionsAndRestarts) {
  auto master = start();
  ASSERT_FALSE(HasFailure());

  // A DM: the owner is made, its container started, the agent dialled, a session titled by the
  // first line, and the reply streamed into the placeholder.
  auto dm = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", " Hello there\nmore "}});
  const std::string root = dm["ts"];
  ASSERT_TRUE(replyReads("D1", root, "You said: Hello there\nmore")) << log();
  auto t = thread("D1", root);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].front(), ":hourglass_flowing_sand: Getting the container ready…");
  EXPECT_EQ(t[0][1], "_working…_");
  EXPECT_TRUE(systemd_.registered("u-u1"));
  auto* agent = systemd_.agent("u-u1");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->acpLog(), (std::vector<std::string>{"initialize", "session/new sess-1",
                                                       "session/prompt sess-1 Hello there\nmore"}));
  json state = json::parse(test::readFile(dir_ / "state/state.json"));
  EXPECT_NE(state.dump().find("\"Hello there\""), std::string::npos) << state.dump(2);

  // A reply in the thread reuses the session; a slow turn streams in several edits.
  auto reply =
      slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "slow 8"}, {"thread_ts", root}});
  std::string ticks;
  for (int i = 1; i <= 8; ++i) ticks += "tick " + std::to_string(i) + "\n";
  ASSERT_TRUE(replyReads("D1", root, ticks)) << log();
  t = thread("D1", root);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_GE(t[1].size(), 4u);  // the placeholder, "_working…_", partial texts, the whole
  for (size_t i = 2; i + 1 < t[1].size(); ++i) {
    EXPECT_TRUE(ticks.starts_with(t[1][i])) << t[1][i];
  }
  EXPECT_EQ(prompts("u-u1").back(), "session/prompt sess-1 slow 8");

  // A tool call with a permission request.
  auto tool = slack_.message(
      {{"channel", "D1"}, {"user", "U1"}, {"text", "use a tool"}, {"thread_ts", root}});
  ASSERT_TRUE(replyReads("D1", root, "> :wrench: Reading notes.txt\ndone")) << log();
  EXPECT_EQ(agent->acpLog().back(), "permission always");

  // In a channel: no mention, no answer; a mention carries the display name.
  auto quiet = slack_.message(
      {{"channel", "C1"}, {"user", "U1"}, {"text", "just chatting"}, {"channel_type", "channel"}});
  auto mention = slack_.message({{"channel", "C1"},
                                 {"user", "U1"},
                                 {"text", "<@UBOT> what's up <@UBOT>"},
                                 {"channel_type", "channel"},
                                 {"mention", true}});
  ASSERT_TRUE(replyReads("C1", mention["ts"], "You said: Ann: what's up")) << log();
  EXPECT_TRUE(thread("C1", quiet["ts"]).empty());
  EXPECT_TRUE(systemd_.registered("c-c1"));

  // No turn for an edit, a bot's message, a redelivery; nor for bad input.
  size_t before = prompts("u-u1").size();
  slack_.message(
      {{"channel", "D1"}, {"user", "U1"}, {"text", "edited"}, {"subtype", "message_changed"}});
  slack_.message({{"channel", "D1"}, {"user", "U2"}, {"text", "beep"}, {"bot_id", "B2"}});
  slack_.control("redeliver", {{"envelope_id", dm["envelopes"][0]}});
  slack_.control("envelope", {{"raw", "{not json"}});
  slack_.control("envelope", {{"type", "events_api"},
                              {"payload",
                               {{"event_id", "EvBad"},
                                {"event",
                                 {{"type", "message"},
                                  {"channel_type", "im"},
                                  {"channel", "D1"},
                                  {"user", 7},
                                  {"text", "typed wrong"},
                                  {"ts", "5.5"}}}}}});
  // Socket Mode faults: a "disconnect" and a dropped connection; the next DM still gets one
  // answer.
  slack_.control("disconnect");
  ASSERT_TRUE(waitFor([&] { return slack_.record()["connections"] == 2; })) << log();
  slack_.control("drop");
  auto after = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "still there?"}});
  ASSERT_TRUE(replyReads("D1", after["ts"], "You said: still there?")) << log();
  EXPECT_EQ(prompts("u-u1").size(), before + 1);
  EXPECT_EQ(thread("D1", after["ts"]).size(), 1u);
  auto envelopes = slack_.record()["envelopes"];
  for (auto& e : envelopes) {
    if (e.contains("sent")) {
      EXPECT_EQ(e["acks"], 1) << e.dump();
    }
  }
  std::string out = log();
  EXPECT_NE(out.find("event.user is not a text"), std::string::npos) << out;
  EXPECT_EQ(out.find("xoxb-test"), std::string::npos) << out;
  EXPECT_EQ(out.find("xapp-test"), std::string::npos) << out;

  // After a restart of the master a reply reopens the session on a fresh connection.
  int status = master->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
  master = start();
  ASSERT_FALSE(HasFailure());
  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "back"}, {"thread_ts", root}});
  ASSERT_TRUE(replyReads("D1", root, "You said: back")) << log();
  auto acp = agent->acpLog();
  ASSERT_GE(acp.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(acp.end() - 3, acp.end()),
            (std::vector<std::string>{"initialize", "session/load sess-1",
                                      "session/prompt sess-1 back"}));
}

TEST_F(BotTest, TenTurnsStayWithinTheEditLimit) {
  slack_.control("limit", {{"max", 50}, {"windowMs", 60000}});
  auto master = start();
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> roots;
  for (int i = 0; i < 10; ++i) {
    auto m = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "slow 20"}});
    roots.push_back(m["ts"]);
  }
  std::string ticks;
  for (int i = 1; i <= 20; ++i) ticks += "tick " + std::to_string(i) + "\n";
  for (auto& r : roots) EXPECT_TRUE(replyReads("D1", r, ticks, 90s)) << r << "\n" << log();
  auto record = slack_.record();
  EXPECT_EQ(record["limited"], 0);
}

TEST_F(BotTest, ARefusedBotTokenIsFatal) {
  replaceInConfig("xoxb-test", "xoxb-not-the-one");
  Master m(config(), slack_.apiURL(), output());
  ASSERT_TRUE(m.started());
  int status = m.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::string out = log();
  EXPECT_TRUE(out.ends_with(" slack auth: auth.test: invalid_auth\n")) << out;
  EXPECT_EQ(out.find("not-the-one"), std::string::npos) << out;
}

TEST(BotTitle, FirstLineCutAtSixtyCharacters) {
  std::string sixty(60, 'a');
  std::string accents;
  for (int i = 0; i < 61; ++i) accents += "é";
  struct Case {
    std::string text, title;
  } cases[] = {
      {"  Fix the build\nthen more", "Fix the build"},
      {sixty, sixty},
      {sixty + "b", sixty + "…"},
      {accents, accents.substr(0, 120) + "…"},
      {"   \n  ", "untitled"},
      {"", "untitled"},
  };
  for (auto& c : cases) EXPECT_EQ(Bot::title(c.text), c.title) << c.text;
}

}  // namespace
}  // namespace qb
