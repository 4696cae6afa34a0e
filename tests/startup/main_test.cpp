// Runs the built program as a child process, as a user would.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/btrfs_image.h"
#include "support/fake_systemd.h"
#include "support/paths.h"
#include "support/quaybox_process.h"
#include "support/slack_server.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qb {
namespace {

namespace fs = std::filesystem;

// The test's environment without the variables that override the configuration.
std::vector<std::string> environment() {
  // Read afresh on each call, so a variable set with setenv before a run reaches the child. The
  // "=" in the prefixes keeps longer names that merely start the same way.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("SLACK_APP_TOKEN=") || v.starts_with("SLACK_BOT_TOKEN=") ||
        v.starts_with("CLUSTER_SECRET=")) {
      continue;
    }
    env.emplace_back(v);
  }
  return env;
}

// True once the program catches SIGINT and SIGTERM (its handler is in place), false if it ended
// or never got there.
bool catchesSignals(const test::QuayboxProcess& p) {
  // Without this wait, a SIGTERM sent too early would meet the default action and kill the
  // program, and the test would see a signal instead of an exit code. 3000 rounds of 10 ms give it
  // about 30 seconds.
  if (p.pid() <= 0) return false;
  for (int i = 0; i < 3000; ++i) {
    std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // A child that has ended but hasn't been waited for stays in /proc as a zombie, so its state
      // tells that no handler will come.
      if (line.starts_with("State:") && line.find('Z') != std::string::npos) return false;
      if (!line.starts_with("SigCgt:")) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      // Signal n is bit n - 1 of the mask: SIGINT (2) and SIGTERM (15) give 0x2 and 0x4000, so
      // 0x4002 must be set in full.
      unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
      if ((mask & want) == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Finished {
  // The raw status from waiting, to be read with exitedWith or the wait macros; it is not the exit
  // code itself.
  int status;
  std::string output;
};

class MainTest : public ::testing::Test {
 protected:
  // The output is read after the process has ended, so it is complete. The checks are EXPECT
  // because gtest's ASSERT macros can't be used in a function that returns a value.
  Finished run(std::vector<std::string> args) {
    test::QuayboxProcess p(std::move(args), output(), environment());
    EXPECT_TRUE(p.started()) << p.error();
    int status = p.wait();
    return {status, test::readFile(output())};
  }

  // A configuration that loads in both modes, its state folder inside the test's folder.
  std::string config(const std::string& drive = "/srv/homes") {
    fs::path path = dir_ / "config.toml";
    test::writeFile(dir_ / "system/init", "");
    // Has both the Slack and the cluster settings, so the same file serves a master and a slave.
    // The state folder is named but not created, which lets a test tell whether the program made
    // it.
    test::writeFile(path, "system = \"" + (dir_ / "system").string() + "\"\nstate_dir = \"" +
                              stateDir().string() + "\"\n[[drives]]\npath = \"" + drive +
                              "\"\n[slack]\napp_token = \"xapp-test\"\nbot_token = \"xoxb-test\"\n"
                              "[cluster]\nmaster = \"wss://127.0.0.1:7946\"\n"
                              "secret = \"0123456789abcdef\"\n"
                              "[permissions]\nmanagers = [\"U1\"]\n"
                              "[permissions.default]\nU1 = [\"all\"]\n");
    return path.string();
  }

  fs::path stateDir() const { return dir_ / "state"; }
  fs::path output() const { return dir_ / "output.txt"; }

  // Starts the program, ends it with SIGTERM once its handler is in place, and returns the
  // status and output.
  // whileRunning sees the process once it runs.
  Finished runUntilTerminated(std::vector<std::string> args,
                              const std::function<void(pid_t)>& whileRunning = {}) {
    test::QuayboxProcess p(std::move(args), output(), environment());
    EXPECT_TRUE(p.started()) << p.error();
    EXPECT_TRUE(catchesSignals(p)) << test::readFile(output());
    // Called between the handler check and the SIGTERM, while the process is still there to be
    // looked at through /proc.
    if (whileRunning) whileRunning(p.pid());
    p.signal(SIGTERM);
    int status = p.wait();
    return {status, test::readFile(output())};
  }

 private:
  test::TempDir dir_;
};

// False for a process killed by a signal, even though its status is a number too.
bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Looked for in the output of both the help options and the bad ones, so the two must print the
// same usage.
const char* kUsageParts[] = {
    "-config string",
    "path to the config file (default \"/etc/quaybox/config.toml\")",
    "-mode string",
    "master (runs the Slack bot) or slave (runs containers for a master) (default \"master\")",
};

TEST_F(MainTest, HelpPrintsBothOptionsAndExitsZero) {
  // One dash and two are equal, for the short name and the long one.
  for (const char* flag : {"-h", "-help", "--help", "--h"}) {
    Finished r = run({flag});
    EXPECT_TRUE(exitedWith(r.status, 0)) << flag << ": " << r.status;
    for (const char* part : kUsageParts) EXPECT_NE(r.output.find(part), std::string::npos) << part;
  }
}

// The usage follows the error on its own line. An unknown option is reported by name without its
// value, so -nope=1 gives -nope, and three dashes are a syntax error, not an unknown name.
TEST_F(MainTest, BadOptionsPrintTheErrorAndUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--mode=slave", "-nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"---mode"}, "bad flag syntax: ---mode"},
  };
  for (auto& c : cases) {
    Finished r = run(c.args);
    EXPECT_TRUE(exitedWith(r.status, 2)) << c.error << ": " << r.status;
    EXPECT_TRUE(r.output.starts_with(c.error + "\nUsage of quaybox:\n")) << r.output;
    for (const char* part : kUsageParts) EXPECT_NE(r.output.find(part), std::string::npos) << part;
  }
}

// Besides the errors, the cases mix one and two dashes, and values given after "=" or as the next
// argument. The configuration must be otherwise valid, because missing drives would be reported
// before a bad mode.
TEST_F(MainTest, ConfigurationErrorsAreFatal) {
  std::string cfg = config();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-mode=bogus", "-config", cfg}, "mode must be \"master\" or \"slave\"\n"},
      {{"--config=" + cfg, "--mode", "bogus"}, "mode must be \"master\" or \"slave\"\n"},
      {{"-config", cfg + ".none"},
       "reading " + cfg + ".none: open " + cfg + ".none: no such file or directory\n"},
  };
  for (auto& c : cases) {
    Finished r = run(c.args);
    EXPECT_TRUE(exitedWith(r.status, 1)) << c.message << ": " << r.status;
    // One log line: the date and time, then the message.
    ASSERT_EQ(r.output.size(), 20 + c.message.size()) << r.output;
    // The prefix "YYYY/MM/DD HH:MM:SS " has 20 characters, with a slash at index 4 and a colon at
    // index 13. The exact size also proves that nothing else was printed, and it is asserted first
    // so that the indexing below stays in range.
    EXPECT_TRUE(r.output.ends_with(" " + c.message)) << r.output;
    EXPECT_EQ(r.output[4], '/');
    EXPECT_EQ(r.output[13], ':');
  }
}

TEST_F(MainTest, MasterSeedsTheStateAndEndsCleanlyOnTerminate) {
  test::BtrfsImage img;
  test::FakeSystemd systemd;
  // The master checks its token with Slack before it runs.
  test::SlackServer slack;
  ASSERT_EQ(slack.error(), "");
  // Must be set before the program is started, because the child gets a copy of the environment
  // made at that moment.
  setenv("SLACK_API_URL", slack.apiURL().c_str(), 1);
  std::string cfg = config((img / "homes").string());
  // No -mode here, so this run also covers the default of master. The state folder is still
  // missing, so the permissions come from the configuration and no notice about them is printed.
  Finished first = runUntilTerminated({"-config", cfg});
  EXPECT_TRUE(exitedWith(first.status, 0)) << first.status << "\n" << first.output;
  EXPECT_TRUE(fs::exists(stateDir() / "state.json"));
  EXPECT_EQ(first.output.find("permissions:"), std::string::npos) << first.output;
  // Admins and scripts wait for this line.
  EXPECT_NE(first.output.find(" connected to Slack, waiting for messages\n"), std::string::npos)
      << first.output;

  // Same configuration and state folder: the state.json left by the first run now wins over
  // [permissions], and the log says so.
  Finished second = runUntilTerminated({"-config", cfg, "-mode", "master"});
  EXPECT_TRUE(exitedWith(second.status, 0)) << second.status << "\n" << second.output;
  EXPECT_NE(second.output.find(" permissions: using the saved ones; [permissions] in the config "
                               "only seeds a fresh state\n"),
            std::string::npos)
      << second.output;
  unsetenv("SLACK_API_URL");
}

// "Max open files" of a running process: its soft and hard limit.
std::pair<std::string, std::string> openFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    // The label is 14 characters long. The limits are kept as text, because /proc may show
    // "unlimited" in place of a number. If the process is gone, both strings come back empty.
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(MainTest, RaisesTheOpenFilesLimitToItsCeiling) {
  test::BtrfsImage img;
  test::FakeSystemd systemd;
  struct rlimit own {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // The hard limit has to be above 256, or there would be no raise to see.
  ASSERT_GT(own.rlim_max, 256u);
  // The child starts with the low soft limit a service gets by default.
  struct rlimit low = own;
  // The child inherits the limits of this process. Only the soft limit is lowered; a lowered hard
  // limit could not be put back without privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::pair<std::string, std::string> seen;
  Finished r = runUntilTerminated({"-config", config((img / "homes").string()), "-mode=slave"},
                                  [&](pid_t pid) { seen = openFilesLimit(pid); });
  // Restored before the results are checked, so a failing check can't leave later tests with 256
  // files.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_TRUE(exitedWith(r.status, 0)) << r.status << "\n" << r.output;
  ASSERT_FALSE(seen.first.empty());
  EXPECT_EQ(seen.first, seen.second);
}

TEST_F(MainTest, SlaveNeverTouchesTheStateFile) {
  test::BtrfsImage img;
  test::FakeSystemd systemd;
  // Parsing stops at "rest": the option after it is ignored.
  Finished r = runUntilTerminated(
      {"-config", config((img / "homes").string()), "-mode=slave", "rest", "-mode=bogus"});
  // Had -mode=bogus been read, the program would have exited with 1. The missing folder below
  // shows that a slave doesn't even create the place for the state.
  EXPECT_TRUE(exitedWith(r.status, 0)) << r.status << "\n" << r.output;
  EXPECT_FALSE(fs::exists(stateDir()));
}

}  // namespace
}  // namespace qb
