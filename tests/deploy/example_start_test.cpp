// The example master configuration starts the program, with only the host's paths changed to
// the test's own (a btrfs image for the drive, a scratch state folder, a stand-in system build).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/btrfs_image.h"
#include "support/env_var.h"
#include "support/fake_systemd.h"
#include "support/paths.h"
#include "support/quaybox_process.h"
#include "support/slack_server.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// Replaces the value of the one line "key = ..." of the example; fails the test when the
// example has no such line or several.
void setValue(std::string& toml, const std::string& key, const std::string& value) {
  std::regex line("(^|\n)" + key + " = [^\n]*");
  auto n =
      std::distance(std::sregex_iterator(toml.begin(), toml.end(), line), std::sregex_iterator());
  ASSERT_EQ(n, 1) << key;
  toml = std::regex_replace(toml, line, "$1" + key + " = \"" + value + "\"");
}

using test::EnvVar;

TEST(ExampleStart, TheMasterExampleStartsAndStopsCleanly) {
  test::BtrfsImage img;
  test::FakeSystemd systemd;
  test::TempDir dir;
  test::writeFile(dir / "system/init", "");
  std::string toml = test::readFile(test::sourceDir() / "examples/config.toml");
  setValue(toml, "system", (dir / "system").string());
  setValue(toml, "state_dir", (dir / "state").string());
  setValue(toml, "machines_dir", (dir / "machines").string());
  setValue(toml, "path", (img / "homes").string());
  ASSERT_FALSE(HasFatalFailure());
  test::writeFile(dir / "config.toml", toml);
  EnvVar app("SLACK_APP_TOKEN", "xapp-test"), bot("SLACK_BOT_TOKEN", "xoxb-test");
  // The master checks its token with Slack before it runs.
  test::SlackServer slack;
  ASSERT_EQ(slack.error(), "");
  EnvVar api("SLACK_API_URL", slack.apiURL());

  test::QuayboxProcess q({"-config", (dir / "config.toml").string(), "-mode", "master"},
                         dir / "output.txt");
  // The master has started once it has made its state file.
  for (int i = 0; i < 1000 && q.running() && !fs::exists(dir / "state/state.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(dir / "state/state.json")) << test::readFile(dir / "output.txt");
  q.signal(SIGTERM);
  int status = q.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                             << test::readFile(dir / "output.txt");
  EXPECT_NE(test::readFile(dir / "output.txt").find(" node "), std::string::npos);
}

}  // namespace
}  // namespace qb
