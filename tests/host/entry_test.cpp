// The program builds this host's node at start and logs what it offers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/capacity.h"
#include "support/btrfs_image.h"
#include "support/fake_systemd.h"
#include "support/paths.h"

// Runs the built quaybox binary as a child process and checks its start from outside, by its log
// lines and exit status. A test writes a configuration made by configText into a temporary folder
// and hands its path to Quaybox, which spawns the child with the test's own environment. The test
// then reads line by line until one ends with the expected text or the output is over, so nothing
// has to be timed.
extern char** environ;

namespace qb {
namespace {

using test::TempDir;
using test::writeFile;

// quaybox in slave mode with the given configuration file, its output on a pipe; killed and
// waited for at the end of the test whatever happened.
class Quaybox {
 public:
  // Both pipe ends close on exec, while the copies that dup2 puts on 1 and 2 stay open in the
  // child. The parent closes its write end too, or line() would never see the end of the output
  // after the child exits.
  explicit Quaybox(const std::string& config) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    out_ = p[0];
    std::string binary = (test::binaryDir() / "quaybox").string();
    std::vector<std::string> args{binary, "-config", config, "-mode", "slave"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ), 0) << binary;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
  }
  ~Quaybox() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    close(out_);
  }

  // The next line of output, or "" at its end.
  std::string line() {
    // Read byte by byte, so what follows the newline stays in the pipe for the next call. A blank
    // line also gives "", which ends the loops below.
    std::string l;
    char c;
    while (read(out_, &c, 1) == 1) {
      if (c == '\n') return l;
      l += c;
    }
    return l;
  }

  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The child is reaped, so the destructor must not signal or wait for its pid again.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string configText(const TempDir& dir, const std::string& system, const std::string& drive) {
  return "system = \"" + system + "\"\nstate_dir = \"" + (dir / "state").string() +
         "\"\nhost_reserve = { memory_mb = 1, cpus = 0.5 }\n[[drives]]\npath = \"" + drive +
         "\"\n[cluster]\nname = \"n-entry\"\nmaster = \"wss://127.0.0.1:7946\"\n"
         "secret = \"0123456789abcdef\"\n";
}

TEST(EntryPoint, LogsTheNodeCapacity) {
  test::BtrfsImage img;
  test::FakeSystemd systemd;
  TempDir dir;
  writeFile(dir / "system/init", "");
  writeFile(dir / "config.toml",
            configText(dir, (dir / "system").string(), (img / "homes").string()));
  // The same reserve as in configText, measured on the same host, so both processes should reach
  // equal figures.
  auto total = DetectCapacity(Size{1, 0.5});
  ASSERT_TRUE(total);

  Quaybox q((dir / "config.toml").string());
  std::string line,
      want = fmt::format("node n-entry: {} total, {} for containers", total->Total, total->Usable);
  do {
    line = q.line();
  } while (!line.empty() && !line.ends_with(want));
  EXPECT_TRUE(line.ends_with(" " + want)) << "no capacity line";
}

TEST(EntryPoint, AFailingNodeEndsTheStart) {
  TempDir dir;
  std::filesystem::create_directory(dir / "system");
  writeFile(dir / "config.toml", configText(dir, (dir / "system").string(), "/srv/unused"));
  Quaybox q((dir / "config.toml").string());
  // The message names the resolved path, which differs if the temporary folder lies behind a
  // symlink.
  std::string want = std::filesystem::canonical(dir / "system").string() +
                     " has no init. Is it a NixOS build with boot.isContainer = true?";
  std::string line;
  do {
    line = q.line();
  } while (!line.empty() && !line.ends_with(want));
  EXPECT_TRUE(line.ends_with(" " + want)) << line;
  int status = q.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
}  // namespace qb
