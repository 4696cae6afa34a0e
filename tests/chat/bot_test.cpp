// The built program in master mode against the test Slack server, with the host doubles (btrfs
// on a loop image, the fake systemd) and the test agent: chat messages become agent turns.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/bot.h"
#include "chat/master_fixture.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/btrfs_image.h"
#include "support/common.h"
#include "support/fake_systemd.h"
#include "support/paths.h"
#include "support/slack_server.h"

extern char** environ;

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
  int bad = 0;
  for (const json& event : {json("xoxb-secret"), json{{"type", "message"},
                                                      {"channel_type", "im"},
                                                      {"channel", "D1"},
                                                      {"user", "U1"},
                                                      {"text", {{"t", "xoxb-secret"}}},
                                                      {"ts", "5.6"}}}) {
    slack_.control(
        "envelope",
        {{"type", "events_api"},
         {"payload", {{"event_id", "EvBad" + std::to_string(++bad)}, {"event", event}}}});
  }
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
  // Each bad event is named by its field, never by its value.
  EXPECT_NE(out.find("payload.event.user: cannot use number as a string"), std::string::npos)
      << out;
  EXPECT_NE(out.find("payload.event: cannot use string as an object"), std::string::npos) << out;
  EXPECT_NE(out.find("payload.event.text: cannot use object as a string"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("typed wrong"), std::string::npos) << out;
  EXPECT_EQ(out.find("xoxb-secret"), std::string::npos) << out;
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

// The bot's top-level messages in the channel, oldest first, each as its versions' texts.
std::vector<std::vector<std::string>> topLevel(const test::SlackServer& slack,
                                               const std::string& channel) {
  std::vector<std::vector<std::string>> out;
  for (auto& m : slack.replies(channel, "")) {
    std::vector<std::string> v;
    for (auto& x : m["versions"]) v.push_back(x["text"]);
    out.push_back(v);
  }
  return out;
}

// A DM command that starts a move, and the move's messages once its first message has its
// outcome: the announcement in the command's thread and the progress message's versions.
struct MoveSeen {
  std::vector<std::string> first;
  std::vector<std::string> progress;
  std::vector<std::string> announced;
};

TEST_F(BotTest, MovesFromChatToASlaveAndRefusals) {
  test::BtrfsImage slaveDrive{2048};
  const std::string listen = test::freeLoopback() + ":7946";
  const std::string secret = "moves-0123456789abcdef";
  replaceInConfig("[slack]", "[cluster]\nname = \"master\"\nlisten = \"" + listen +
                                 "\"\nsecret = \"" + secret + "\"\n[slack]");
  writeSlaveConfig(slaveDrive.path(), listen, secret);
  auto master = start();
  ASSERT_FALSE(HasFailure());

  auto hello = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "hello"}});
  ASSERT_TRUE(replyReads("D1", hello["ts"], "You said: hello")) << log();

  auto move = [&](const std::string& text, const std::string& outcome) {
    size_t before = topLevel(slack_, "D1").size();
    auto cmd = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", text}});
    MoveSeen seen;
    EXPECT_TRUE(waitFor(
        [&] {
          auto posts = topLevel(slack_, "D1");
          if (posts.size() <= before || !posts[before].back().ends_with(outcome)) return false;
          seen.first = posts[before];
          return true;
        },
        120s))
        << text << "\n"
        << log();
    auto messages = slack_.replies("D1", "");
    if (messages.size() > before) {
      for (auto& v : thread("D1", messages[before]["ts"])) seen.progress = v;
    }
    for (auto& v : thread("D1", cmd["ts"])) seen.announced.push_back(v.back());
    return seen;
  };

  // Refused by the manager: each still gets a move thread that says why.
  MoveSeen same = move("move master", " · :x: didn't move");
  EXPECT_EQ(same.first.back(),
            ":truck: Container move started by <@U1>: master → master · :x: "
            "didn't move");
  EXPECT_EQ(same.progress,
            (std::vector<std::string>{":hourglass_flowing_sand: Checking where it can go…",
                                      "The container is already on master."}));
  ASSERT_EQ(same.announced.size(), 1u);
  EXPECT_TRUE(same.announced[0].starts_with(
      ":truck: Moving this container. <https://test.slack.com/archives/D1/p"))
      << same.announced[0];
  MoveSeen unknown = move("migrate to ZZ", " · :x: didn't move");
  EXPECT_EQ(unknown.first.front(), ":truck: Container move started by <@U1>: master → zz");
  EXPECT_EQ(unknown.progress.back(), "There's no node called zz. Send `nodes` to see them.");

  // The slave joins; the move picks it, copying the home while the container runs.
  auto slave = ChildProcess::start(Context::background(),
                                   {(test::binaryDir() / "quaybox").string(), "-config",
                                    (dir_ / "slave.toml").string(), "-mode", "slave"},
                                   {});
  ASSERT_TRUE(slave) << slave.error().message();
  bool online = false;
  for (int i = 0; i < 60 && !online; ++i) {
    size_t before = topLevel(slack_, "D1").size();
    slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "nodes"}});
    ASSERT_TRUE(waitFor([&] { return topLevel(slack_, "D1").size() > before; })) << log();
    std::string nodes = topLevel(slack_, "D1").back().back();
    online = nodes.find("*slave1*: ") != std::string::npos &&
             nodes.find("*slave1*: offline") == std::string::npos;
    if (!online) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(online) << log();
  test::writeFile(img_ / "homes/u-u1/notes.txt", "kept");

  // A turn in flight when the move starts: the container is stopped only once it has ended.
  auto slow = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "slow 30"}});
  ASSERT_TRUE(waitFor([&] {
    auto t = thread("D1", slow["ts"]);
    return !t.empty() && t[0].back().starts_with("tick 1");
  })) << log();
  MoveSeen moved = move("move auto", " · :white_check_mark: done, now on slave1");
  std::string ticks;
  for (int i = 1; i <= 30; ++i) ticks += "tick " + std::to_string(i) + "\n";
  EXPECT_EQ(thread("D1", slow["ts"]).at(0).back(), ticks);
  EXPECT_EQ(moved.first.front(), ":truck: Container move started by <@U1>: master → best node");
  ASSERT_GE(moved.progress.size(), 6u);
  std::vector<std::string> phases;
  for (auto& text : moved.progress) {
    for (std::string p :
         {"copying the home folder", "final sync", "switching over", "starting it there"}) {
      if (text.find(p) != std::string::npos && (phases.empty() || phases.back() != p)) {
        phases.push_back(p);
      }
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"copying the home folder", "final sync",
                                              "switching over", "starting it there"}))
      << testing::PrintToString(moved.progress);
  EXPECT_TRUE(moved.progress.back().starts_with(":white_check_mark: Moved from master to slave1 ("))
      << moved.progress.back();
  EXPECT_TRUE(moved.progress.back().ends_with(
      " copied). It's running there now, and its sessions came along."))
      << moved.progress.back();
  EXPECT_EQ(test::readFile(slaveDrive / "u-u1/notes.txt"), "kept");
  EXPECT_FALSE(std::filesystem::exists(img_ / "homes/u-u1"));

  // The next message reaches the agent on the slave.
  auto after = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "after the move"}});
  ASSERT_TRUE(replyReads("D1", after["ts"], "You said: after the move")) << log();
  auto now = prompts("u-u1");
  EXPECT_EQ(now.size(), 1u) << testing::PrintToString(now);

  // Stopped and grown past the slave's room (about 700 MB), the next message moves it on its own.
  auto command = [&](const std::string& text) {
    size_t before = topLevel(slack_, "D1").size();
    slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", text}});
    EXPECT_TRUE(waitFor([&] { return topLevel(slack_, "D1").size() > before; })) << log();
    return topLevel(slack_, "D1").back().back();
  };
  EXPECT_EQ(command("stop"),
            "Shutting down the container. Its files are kept. Message me anytime to start it "
            "again.");
  // Until the slave's next report the container may still count as running, and growing it
  // there is refused.
  std::string scaled;
  for (int i = 0; i < 20 && !scaled.starts_with("Done!"); ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    scaled = command("scale 1G");
  }
  EXPECT_TRUE(scaled.starts_with("Done! The container will start with 1 GB RAM")) << scaled;
  auto again = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "once more"}});
  ASSERT_TRUE(replyReads("D1", again["ts"], "You said: once more", 120s)) << log();
  auto placeholder = thread("D1", again["ts"]).at(0);
  ASSERT_GE(placeholder.size(), 5u) << testing::PrintToString(placeholder);
  EXPECT_EQ(placeholder[1],
            ":truck: slave1 is full, so this container is being moved to a node with room…");
  EXPECT_TRUE(
      placeholder[2].starts_with(":truck: slave1 is full, so this container is being "
                                 "moved to a node with room. <https://test.slack.com/"))
      << placeholder[2];
  EXPECT_EQ(placeholder[3], ":hourglass_flowing_sand: Moved. Getting the container ready…");
  EXPECT_EQ(topLevel(slack_, "D1").back().back(),
            ":truck: Container move started by auto process (slave1 was full), for <@U1>'s "
            "message: slave1 → best node · :white_check_mark: done, now on master");
  EXPECT_EQ(test::readFile(img_ / "homes/u-u1/notes.txt"), "kept");

  // A slave killed while the home is being copied to it: the move rolls back, and the container
  // goes on where it was, with its files. The home is big enough for the copy to take a while.
  test::writeFile(img_ / "homes/u-u1/big", randomBytes(256 << 20));
  // Small enough again for the slave's room.
  std::string shrunk = command("scale 256M");
  EXPECT_TRUE(shrunk.starts_with("Done!")) << shrunk;
  size_t movesBefore = topLevel(slack_, "D1").size();
  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "move slave1"}});
  ASSERT_TRUE(waitFor([&] {
    auto messages = slack_.replies("D1", "");
    if (messages.size() <= movesBefore) return false;
    for (auto& v : thread("D1", messages[movesBefore]["ts"])) {
      if (v.back().find("copying the home folder") != std::string::npos) return true;
    }
    return false;
  })) << testing::PrintToString(topLevel(slack_, "D1").back())
      << log();
  (*slave)->kill();
  std::vector<std::string> progress;
  ASSERT_TRUE(waitFor(
      [&] {
        auto posts = topLevel(slack_, "D1");
        return posts.size() > movesBefore &&
               posts[movesBefore].back().ends_with(" · :x: didn't move");
      },
      120s))
      << log();
  EXPECT_EQ(topLevel(slack_, "D1")[movesBefore].back(),
            ":truck: Container move started by <@U1>: master → slave1 · :x: didn't move");
  auto messages = slack_.replies("D1", "");
  for (auto& v : thread("D1", messages[movesBefore]["ts"])) progress = v;
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(progress.back().starts_with(
      ":warning: The move didn't work, so the container stays on its old node: "))
      << progress.back();
  EXPECT_EQ(test::readFile(img_ / "homes/u-u1/notes.txt"), "kept");
  for (const auto& e : std::filesystem::directory_iterator(img_ / "homes")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".move-")) << e.path();
  }
  auto stayed = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "still here"}});
  ASSERT_TRUE(replyReads("D1", stayed["ts"], "You said: still here")) << log();

  master->stop();
  (*slave)->kill();
  (void)(*slave)->wait(Context::background().withTimeout(30s));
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
