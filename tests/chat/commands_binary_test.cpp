// The settings commands through the built program: `scale` resizes the running container on the
// bus, `keep` decides what the idle reaper does, and the state file keeps the changes across a
// restart.
#include <chrono>
#include <thread>

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/master_fixture.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

using test::waitFor;

class SettingsCommands : public test::MasterTest {
 protected:
  // The text of the bot's n-th top-level post in the channel (from 1); "" when it does not come.
  std::string post(const std::string& channel, size_t n) {
    std::string text;
    waitFor([&] {
      auto posts = slack_.replies(channel, "");
      if (posts.size() < n) return false;
      text = posts[n - 1]["versions"].back()["text"];
      return true;
    });
    return text;
  }
  void dm(const std::string& text) {
    slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", text}});
  }
  json state() { return json::parse(test::readFile(dir_ / "state/state.json")); }
  // While the program is stopped: the owner was last active a day ago.
  void ageOwner(const std::string& id) {
    auto path = dir_ / "state/state.json";
    std::string text = test::readFile(path);
    std::string old = state()["owners"][id]["last_active"];
    std::string dayAgo = fmt::format(
        "{:%Y-%m-%dT%H:%M:%S}Z",
        fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 24h)));
    text.replace(text.find(old), old.size(), dayAgo);
    test::writeFile(path, text);
  }
};

TEST_F(SettingsCommands, ScaleKeepAndStorageLiveAndAfterARestart) {
  replaceInConfig("limit = \"1G\"", "limit = \"50G\"");
  auto master = start();
  ASSERT_FALSE(HasFailure());
  auto hello = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "hello"}});
  ASSERT_TRUE(replyReads("D1", hello["ts"], "You said: hello")) << log();

  // The running container gets its new limits at once, through systemd's manager.
  dm("scale 4g 2cpu");
  EXPECT_EQ(post("D1", 1),
            "Done! The container now has 4 GB RAM, 2 CPUs (was 256 MB RAM, 0.25 CPUs).");
  auto set = systemd_.calls("SetUnitProperties");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args,
            (std::vector<std::string>{"spawn-u-u1.service", "true", "MemoryMax=t:4294967296",
                                      "CPUQuotaPerSecUSec=t:2000000"}));
  dm("keep 2 days");
  EXPECT_EQ(post("D1", 2), "Done! This container stops when unused for 2d.");
  dm("storage 20g");
  EXPECT_TRUE(post("D1", 3).starts_with(
      "Done! Home folder: 512 MB guaranteed, up to 20 GB (was 512 MB guaranteed, up to 512 MB)."))
      << post("D1", 3);

  // A day unused, across a restart: kept for two days, the reaper's first pass leaves it.
  master->stop();
  ageOwner("U1");
  master = start();
  ASSERT_FALSE(HasFailure());
  json owner = state()["owners"]["U1"];
  EXPECT_EQ(owner["size"], json::parse(R"({"MemoryMB": 4096, "CPUs": 2})")) << owner;
  EXPECT_EQ(owner["idle_timeout"], std::chrono::nanoseconds(48h).count()) << owner;
  EXPECT_EQ(owner["storage_max_mb"], 20480) << owner;
  dm("keep");
  EXPECT_EQ(post("D1", 4), "This container stops when unused for 2d.");
  dm("status");
  EXPECT_TRUE(post("D1", 5).starts_with("*Your container:* running\n*Size:* 4 GB RAM, 2 CPUs\n"))
      << post("D1", 5);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(systemd_.registered("u-u1"));
  EXPECT_TRUE(systemd_.calls("KillMachine").empty());
  EXPECT_TRUE(slack_.replies("U1", "").empty());

  // Back to the default of 6h: the same day unused gets it stopped at the next start.
  dm("keep default");
  EXPECT_EQ(post("D1", 6), "Done! This container stops when unused for 6h (default).");
  master->stop();
  ageOwner("U1");
  master = start();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(post("U1", 1),
            "I stopped the container after 6h without use. Its files are kept. Message me anytime "
            "to start it again, or use `keep` to change how long it waits.");
  EXPECT_TRUE(waitFor([&] { return !systemd_.registered("u-u1"); })) << log();
  EXPECT_NE(log().find(" cleanup: stopping u-u1 on "), std::string::npos) << log();
}

}  // namespace
}  // namespace qb
