// The bot in this process against the test Slack server, over a node double: commands, refusals,
// buttons and the idle reaper's first pass as Slack sees them.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/bot.h"
#include "chat/texts.h"
#include "support/common.h"
#include "support/fake_node.h"
#include "support/paths.h"
#include "support/slack_server.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

using test::waitFor;

using test::openStore;

std::shared_ptr<Config> botConfig() {
  auto cfg = std::make_shared<Config>();
  cfg->Slack = {"xapp-test", "xoxb-test"};
  cfg->Storage.MinMB = 5120;
  cfg->Storage.MaxMB = 10240;
  cfg->Storage.LimitMB = 51200;
  return cfg;
}

class CommandsBotTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(slack_.error(), "");
    PermissionsConfig p;
    p.Managers = {"U1"};
    p.Default = {{"U1", {"all"}}, {"U0", {"scale"}}};
    ASSERT_TRUE(store_->SeedPermissions(p));
    slack_.control(
        "users",
        {{"users",
          json::array({{{"id", "U0"}, {"name", "zed"}, {"profile", {{"display_name", "Zed"}}}}})}});
  }

  void TearDown() override {
    run_.cancel();
    if (runner_.joinable()) runner_.join();
  }

  void startBot() {
    auto b = Bot::NewBot(cfg_, *store_, mgr_, slack_.apiURL());
    ASSERT_TRUE(b) << b.error().message();
    bot_ = std::move(*b);
    runner_ = std::jthread([this] { (void)bot_->Run(run_); });
    ASSERT_TRUE(waitFor([&] { return slack_.record()["open"] == 1; }));
  }

  // The bot's top-level messages in the channel, oldest first.
  std::vector<json> posts(const std::string& channel) {
    std::vector<json> out;
    json record = slack_.record();
    for (auto& m : record["messages"]) {
      if (m["channel"] == channel && m["thread_ts"] == "" && !m.contains("user")) {
        out.push_back(m["versions"].back());
      }
    }
    return out;
  }

  // Waits for the channel's n-th top-level post of the bot; null when it does not come.
  json nthPost(const std::string& channel, size_t n) {
    json got;
    waitFor([&] {
      auto p = posts(channel);
      if (p.size() < n) return false;
      got = p[n - 1];
      return true;
    });
    return got;
  }

  // The message's ts.
  std::string send(const std::string& channel, const std::string& user, const std::string& text) {
    bool dm = channel.starts_with("D");
    return slack_.message({{"channel", channel},
                           {"user", user},
                           {"text", dm ? text : "<@UBOT> " + text},
                           {"channel_type", dm ? "im" : "channel"},
                           {"mention", !dm}})["ts"];
  }

  test::SlackServer slack_;
  test::TempDir dir_;
  std::shared_ptr<Config> cfg_ = botConfig();
  std::unique_ptr<Store> store_ = openStore(dir_ / "state.json");
  std::shared_ptr<test::FakeNode> local_ = std::make_shared<test::FakeNode>(
      "local", Size{16384, 8}, std::vector<DriveInfo>{test::emptyDrive("/d1", 100000)});
  Manager mgr_{std::make_shared<SchedulingConfig>(schedulingConfig(*cfg_)), *store_, local_};
  std::unique_ptr<Bot> bot_;
  Context run_ = Context::background().withCancel();
  std::jthread runner_;
};

TEST_F(CommandsBotTest, CommandsRefusalsAndButtons) {
  // Left idle across a restart: the first pass stops it as the bot starts.
  ASSERT_TRUE(mgr_.Ensure(Context::background(), "U7", KindUser).Err);
  Owner idle = *store_->Owner("U7");
  idle.LastActive -= 7h;
  ASSERT_TRUE(store_->PutOwner(idle));
  startBot();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(nthPost("U7", 1)["text"],
            "I stopped the container after 6h without use. Its files are kept. Message me anytime "
            "to start it again, or use `keep` to change how long it waits.");

  send("D1", "U1", "HELP!");
  EXPECT_EQ(nthPost("D1", 1)["text"], helpText());
  // A mention alone is the help text too.
  slack_.message({{"channel", "C1"},
                  {"user", "U2"},
                  {"text", "<@UBOT>"},
                  {"channel_type", "channel"},
                  {"mention", true}});
  EXPECT_EQ(nthPost("C1", 1)["text"], helpText());

  // A channel member without the permission: the holders by display name, in ID order.
  send("C1", "U2", "scale 8G 4cpu");
  EXPECT_EQ(nthPost("C1", 2)["text"],
            ":lock: Only super users with *scale* permission can do that here: Zed, Ann.");
  EXPECT_FALSE(store_->Owner("C1"));

  send("D1", "U1", "scale 4 g 2 cpus");
  EXPECT_EQ(nthPost("D1", 2)["text"],
            "Done! The container will start with 4 GB RAM, 2 CPUs next time (was 2 GB RAM, 1 "
            "CPU).");

  send("D1", "U1", "status");
  json status = nthPost("D1", 3);
  EXPECT_TRUE(status["text"].get<std::string>().starts_with(
      "*Your container:* not created\n*Size:* 4 GB RAM, 2 CPUs\n"))
      << status.dump();
  ASSERT_EQ(status["blocks"].size(), 2u) << status.dump();
  EXPECT_EQ(status["blocks"][0]["text"]["text"], status["text"]);
  json button = status["blocks"][1]["elements"][0];
  EXPECT_EQ(button["action_id"], "scale");
  EXPECT_EQ(button["value"], "U1");

  // Pressing "Scale up".
  slack_.control("envelope", {{"type", "interactive"},
                              {"payload",
                               {{"type", "block_actions"},
                                {"user", {{"id", "U1"}}},
                                {"channel", {{"id", "D1"}}},
                                {"actions", {{{"action_id", "scale"}, {"value", "U1"}}}}}}});
  EXPECT_EQ(nthPost("D1", 4)["text"],
            "Done! The container will start with 8 GB RAM, 4 CPUs next time (was 4 GB RAM, 2 "
            "CPUs).");

  send("D1", "U1", "keep 2 days");
  EXPECT_EQ(nthPost("D1", 5)["text"], "Done! This container stops when unused for 2d.");
  EXPECT_EQ(store_->Owner("U1")->IdleTimeout, 48h);
}

TEST_F(CommandsBotTest, WaitNotesAndMoveRefusals) {
  auto remote = std::make_shared<test::FakeNode>(
      "slave1", Size{8192, 4}, std::vector<DriveInfo>{test::emptyDrive("/d9", 100000)});
  mgr_.addRemote(remote);
  for (auto id : {"C1", "C2"}) {
    ASSERT_TRUE(mgr_.Owner(id, KindChannel));
    ASSERT_TRUE(store_->SetPlacement(id, "slave1", "/d9"));
  }
  ASSERT_TRUE(mgr_.Owner("C3", KindChannel));
  remote->setOnline(false);
  startBot();
  ASSERT_FALSE(HasFailure());
  auto press = [&](const std::string& channel, const std::string& user, const std::string& value) {
    slack_.control("envelope", {{"type", "interactive"},
                                {"payload",
                                 {{"type", "block_actions"},
                                  {"user", {{"id", user}}},
                                  {"channel", {{"id", channel}}},
                                  {"actions", {{{"action_id", "wait"}, {"value", value}}}}}}});
  };
  const std::string waitingText = "OK, waiting for slave1. I'll post here when it's back up.";
  press("C1", "U2", "C1");
  EXPECT_EQ(nthPost("C1", 1)["text"], waitingText);
  press("C1", "U5", "C1");
  EXPECT_EQ(nthPost("C1", 2)["text"], waitingText);
  press("C2", "U2", "C2");
  EXPECT_EQ(nthPost("C2", 1)["text"], waitingText);
  // Nothing for an owner without a node, nor for a value that is neither presser nor channel.
  press("C3", "U2", "C3");
  press("C3", "U2", "C2");

  // The manager's notice reaches the bot: one note per channel, however often it pressed.
  const std::string backText = "slave1 is back up. Message me to pick up where you left off.";
  mgr_.nodeBack("slave1");
  EXPECT_EQ(nthPost("C1", 3)["text"], backText);
  EXPECT_EQ(nthPost("C2", 2)["text"], backText);
  bot_->nodeBack("slave1");
  EXPECT_EQ(posts("C1").size(), 3u);
  EXPECT_EQ(posts("C2").size(), 2u);
  EXPECT_TRUE(posts("C3").empty());

  // In a thread: a member without "move" is refused there, and no move thread is made.
  const std::string threadRoot = "1700000000.000100";
  slack_.message({{"channel", "C4"},
                  {"user", "U2"},
                  {"text", "<@UBOT> move auto"},
                  {"channel_type", "channel"},
                  {"mention", true},
                  {"thread_ts", threadRoot}});
  ASSERT_TRUE(waitFor([&] { return !slack_.replies("C4", threadRoot).empty(); }));
  EXPECT_EQ(slack_.replies("C4", threadRoot).back()["versions"][0]["text"],
            ":lock: Only super users with *move* permission can do that here: Ann.");
  // A move of a container on an offline node gets the offline-node prompt at the top level.
  send("C1", "U1", "move to local");
  json prompt = nthPost("C1", 4);
  EXPECT_EQ(prompt["text"],
            "Channel bot is on a dead slave slave1, create new container or wait for the slave "
            "to be back up?");
  EXPECT_EQ(prompt["blocks"][1]["block_id"], "dead_slave");
  EXPECT_TRUE(posts("C4").empty());
}

}  // namespace
}  // namespace qb
