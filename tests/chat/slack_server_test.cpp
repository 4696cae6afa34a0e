// The test Slack server speaks Slack's protocol: Slack's own npm clients work against it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/slack_server.h"

extern char** environ;

namespace qb {
namespace {

// Runs a Node.js script against the test server as a child process, then checks what the server
// recorded.
TEST(SlackServer, OfficialClientsWorkAgainstIt) {
  test::SlackServer slack;
  ASSERT_EQ(slack.error(), "");
  // Not const, since argv needs pointers to mutable characters.
  std::string script = test::peersDir(nullptr) + "/slack_official_check.mjs";
  std::string address = slack.address();
  char* argv[] = {const_cast<char*>("node"), script.data(), address.data(), nullptr};
  pid_t pid;
  // A failed spawn is reported by the return value, not through errno.
  ASSERT_EQ(posix_spawnp(&pid, "node", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // A signal can interrupt the wait, so it is retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto record = slack.record();
  std::vector<std::string> methods;
  for (auto& c : record["calls"]) methods.push_back(c["method"]);
  // The order counts too, and an extra call would fail.
  EXPECT_EQ(methods,
            (std::vector<std::string>{"auth.test", "chat.postMessage", "chat.update", "users.info",
                                      "chat.getPermalink", "apps.connections.open"}));
  // Stops here if the count is wrong, as the next line indexes the first envelope.
  ASSERT_EQ(record["envelopes"].size(), 1u);
  EXPECT_EQ(record["envelopes"][0]["acks"], 1);
}

}  // namespace
}  // namespace qb
