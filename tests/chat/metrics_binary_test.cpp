// The built program's metrics and health endpoint, on a master and a slave: what Prometheus
// scrapes after a few turns and a move, and readiness following the Socket Mode connection.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/master_fixture.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/btrfs_image.h"
#include "support/common.h"
#include "support/paths.h"
#include "support/quaybox_process.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

using MetricsBinaryTest = test::MasterTest;
using test::waitFor;

// The endpoint's address as the program logged it ("metrics: serving on http://HOST:PORT").
std::string servedAt(const std::string& log) {
  std::smatch m;
  static const std::regex re("metrics: serving on http://([0-9.]+:[0-9]+)");
  return std::regex_search(log, m, re) ? m[1].str() : "";
}

HttpResponse get(const std::string& address, const std::string& path) {
  auto r = httpGet("http://" + address + path, 10s);
  if (!r) {
    ADD_FAILURE() << path << ": " << r.error().message();
    return {};
  }
  return *r;
}

// The value of one series ("name{labels}" exactly as rendered), or -1 when it is not there.
double sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// promtool, from Debian's prometheus package (scripts/deps.sh installs it).
void promtoolAccepts(const std::string& text) {
  Command cmd;
  cmd.argv = {"promtool", "check", "metrics"};
  cmd.input = text;
  cmd.combinedOutput = true;
  auto r = runCommand(Context::background().withTimeout(30s), cmd);
  EXPECT_TRUE(r.status) << r.status.error().message() << "\n" << r.output;
  // Lint findings are printed too; there must be none.
  EXPECT_EQ(r.output, "") << text;
}

TEST_F(MetricsBinaryTest, MasterAndSlaveAfterTurnsAndAMove) {
  test::BtrfsImage slaveDrive{2048};
  const std::string loopback = test::freeLoopback();
  const std::string listen = loopback + ":7946";
  const std::string secret = "metrics-0123456789abcdef";
  replaceInConfig("[slack]", "[metrics]\nlisten = \"" + loopback +
                                 ":0\"\n[cluster]\nname = " + "\"master\"\nlisten = \"" + listen +
                                 "\"\nsecret = \"" + secret + "\"\n[slack]");
  writeSlaveConfig(slaveDrive.path(), listen, secret,
                   "[metrics]\nlisten = \"" + loopback + ":0\"\n");
  auto master = start();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(waitFor([&] { return !servedAt(log()).empty(); })) << log();
  const std::string at = servedAt(log());
  EXPECT_TRUE(at.starts_with(loopback + ":")) << at;
  EXPECT_EQ(get(at, "/healthz").status, 200);
  ASSERT_TRUE(waitFor([&] { return get(at, "/readyz").status == 200; })) << log();

  // Two turns, the first one's reply hit by a 429.
  slack_.control("fault", {{"method", "chat.postMessage"}, {"status", 429}, {"retryAfter", 1}});
  for (std::string text : {"alpha7", "beta7"}) {
    auto m = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", text}});
    ASSERT_TRUE(replyReads("D1", m["ts"], "You said: " + text)) << log();
  }
  std::string text;
  ASSERT_TRUE(waitFor([&] {
    text = get(at, "/metrics").body;
    return sample(text, "quaybox_agent_turns_total{outcome=\"end_turn\"}") == 2;
  })) << text;
  EXPECT_EQ(sample(text, "quaybox_agent_turns_in_flight"), 0);
  EXPECT_EQ(sample(text, "quaybox_agent_turn_duration_seconds_count"), 2);
  EXPECT_EQ(sample(text, "quaybox_agent_first_text_seconds_count"), 2);
  EXPECT_EQ(sample(text, "quaybox_container_starts_total"), 1);
  EXPECT_EQ(sample(text, "quaybox_container_ready_seconds_count"), 1);
  EXPECT_GE(
      sample(text, "quaybox_slack_api_calls_total{method=\"chat.postMessage\",outcome=\"ok\"}"), 2);
  EXPECT_EQ(
      sample(text,
             "quaybox_slack_api_calls_total{method=\"chat.postMessage\",outcome=\"ratelimited\"}"),
      1);
  EXPECT_EQ(sample(text, "quaybox_slack_retry_after_seconds_count"), 1);
  EXPECT_EQ(sample(text, "quaybox_slack_connected"), 1);
  EXPECT_GE(sample(text, "quaybox_state_save_seconds_count"), 2);
  EXPECT_EQ(sample(text, "quaybox_state_save_failures_total"), 0);
  EXPECT_EQ(sample(text, "quaybox_node_containers_running{node=\"master\"}"), 1);
  EXPECT_GT(sample(text, "quaybox_drive_free_bytes{node=\"master\",drive=\"" +
                             (img_ / "homes").string() + "\"}"),
            0);
  // Nothing a user wrote, nor a token, nor an owner.
  for (std::string secretish :
       std::vector<std::string>{"xoxb-test", "xapp-test", "U1", "D1", "u-u1", "alpha7", secret}) {
    EXPECT_EQ(text.find(secretish), std::string::npos) << secretish;
  }
  promtoolAccepts(text);

  // The slave joins with an endpoint of its own; the container moves there.
  test::QuayboxProcess slave({"-config", (dir_ / "slave.toml").string(), "-mode", "slave"},
                             dir_ / "slave.txt", slaveEnvironment());
  ASSERT_TRUE(slave.started()) << slave.error();
  ASSERT_TRUE(waitFor([&] {
    text = get(at, "/metrics").body;
    return sample(text, "quaybox_cluster_link_up{node=\"slave1\"}") == 1;
  })) << text;
  size_t before = slack_.replies("D1", "").size();
  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "move slave1"}});
  ASSERT_TRUE(waitFor(
      [&] {
        auto posts = slack_.replies("D1", "");
        if (posts.size() <= before) return false;
        std::string last = posts[before]["versions"].back()["text"];
        return last.ends_with(":white_check_mark: done, now on slave1");
      },
      120s))
      << log();
  text = get(at, "/metrics").body;
  EXPECT_EQ(sample(text, "quaybox_moves_total{outcome=\"ok\"}"), 1);
  EXPECT_GT(sample(text, "quaybox_move_copied_bytes_total"), 0);
  EXPECT_EQ(sample(text, "quaybox_move_downtime_seconds_count"), 1);
  EXPECT_EQ(sample(text, "quaybox_move_phase_seconds_count{phase=\"copy\"}"), 1);
  EXPECT_GE(sample(text,
                   "quaybox_cluster_calls_total{node=\"slave1\",method=\"start\","
                   "outcome=\"ok\"}"),
            1);
  EXPECT_GE(sample(text, "quaybox_cluster_report_age_seconds{node=\"slave1\"}"), 0);
  promtoolAccepts(text);

  // The slave's own endpoint: its link is up, and it started the moved container.
  const std::string slaveAt = servedAt(test::readFile(dir_ / "slave.txt"));
  ASSERT_TRUE(slaveAt.starts_with(loopback + ":")) << test::readFile(dir_ / "slave.txt");
  EXPECT_EQ(get(slaveAt, "/readyz").status, 200);
  const std::string slaveText = get(slaveAt, "/metrics").body;
  EXPECT_EQ(sample(slaveText, "quaybox_cluster_master_link_up"), 1);
  EXPECT_EQ(sample(slaveText, "quaybox_container_starts_total"), 1);
  promtoolAccepts(slaveText);

  // Without its master, the slave is not ready.
  master.reset();
  ASSERT_TRUE(waitFor([&] {
    auto r = get(slaveAt, "/readyz");
    return r.status == 503 && r.body == "cluster: the link to the master is down\n";
  }));
  slave.signal(SIGTERM);
  EXPECT_EQ(slave.wait(), 0) << test::readFile(dir_ / "slave.txt");
}

// Readiness follows the Socket Mode connection: 503 with its reason while Slack is away, 200
// once the bot is back.
TEST_F(MetricsBinaryTest, ReadinessFollowsTheSlackConnection) {
  const std::string loopback = test::freeLoopback();
  replaceInConfig("[slack]", "[metrics]\nlisten = \"" + loopback + ":0\"\n[slack]");
  auto master = start();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(waitFor([&] { return !servedAt(log()).empty(); })) << log();
  const std::string at = servedAt(log());
  ASSERT_TRUE(waitFor([&] { return get(at, "/readyz").status == 200; })) << log();

  // Slack drops the bot and refuses it twice more: a few seconds away.
  slack_.control("fault",
                 {{"method", "apps.connections.open"}, {"error", "internal_error"}, {"times", 2}});
  slack_.control("drop");
  ASSERT_TRUE(waitFor([&] {
    auto r = get(at, "/readyz");
    return r.status == 503 && r.body == "slack: the Socket Mode connection is down\n";
  })) << log();
  ASSERT_TRUE(waitFor([&] { return get(at, "/readyz").status == 200; })) << log();
  auto text = get(at, "/metrics").body;
  EXPECT_GE(sample(text, "quaybox_slack_socket_mode_reconnects_total"), 1);
  EXPECT_EQ(sample(text,
                   "quaybox_slack_api_calls_total{method=\"apps.connections.open\","
                   "outcome=\"slack_error\"}"),
            2);
}

}  // namespace
}  // namespace qb
