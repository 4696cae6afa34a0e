/*
 * Starts a private dbus-daemon from a generated configuration and makes it the system bus for this
 * process through the environment. The constructor returns only once the daemon has reported its
 * address, and throws otherwise. The destructor puts the environment back and reaps the daemon.
 * The variable is process-wide, so overlapping instances must end in reverse order of their
 * creation.
 */
#include "support/test_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace qb::test {

namespace {

// @SOCKET@ is filled in by the constructor. The policy lets any user own any name and message any
// destination, so tests can register services without further setup.
constexpr const char* kConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

}  // namespace

TestBus::TestBus() {
  std::string config = kConfig;
  // 8 is the length of "@SOCKET@".
  config.replace(config.find("@SOCKET@"), 8, (dir_ / "bus").string());
  writeFile(dir_ / "bus.conf", config);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The daemon prints its address on fd 3 once it listens.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // Its complaints (such as not raising the fd limit) go to a file, shown if it fails to start.
  auto log = (dir_ / "daemon.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string configArg = "--config-file=" + (dir_ / "bus.conf").string();
  std::vector<char*> argv{const_cast<char*>("dbus-daemon"),       configArg.data(),
                          const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                          const_cast<char*>("--print-address=3"), nullptr};
  int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Leaves the daemon with the only write end, so the read below ends if it exits without
  // printing.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("starting dbus-daemon failed");
  }
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    address_.append(buf, static_cast<size_t>(n));
    if (address_.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  if (auto nl = address_.find('\n'); nl != std::string::npos) address_.resize(nl);
  if (address_.empty()) {
    // A constructor that throws gets no destructor call, so the child has to be killed and reaped
    // here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dbus-daemon printed no address: " + readFile(log));
  }
  // Copied before setenv, which may invalidate the pointer from getenv. An unset variable leaves
  // oldAddress_ empty, and the destructor then unsets it again.
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) oldAddress_ = old;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

TestBus::~TestBus() {
  if (oldAddress_) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", oldAddress_->c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  kill(pid_, SIGTERM);
  // Waiting here means the daemon has ended before dir_, which holds its socket and log, is
  // destroyed.
  waitpid(pid_, nullptr, 0);
}

}  // namespace qb::test
