/*
 * Spawns the binary with its output sent to a file and follows it by pid_, which is positive only
 * until the child is reaped. Both running and wait can reap it; they store the status and reset
 * pid_, so no later signal can hit an unrelated process that got the same id.
 */
#include "support/quaybox_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "support/paths.h"

extern char** environ;

namespace qb::test {

QuayboxProcess::QuayboxProcess(std::vector<std::string> args, const std::filesystem::path& output,
                               std::optional<std::vector<std::string>> env, bool append) {
  std::string binary = (binaryDir() / "quaybox").string();
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  // These pointers go into the strings of args, so they are taken only after the insert above,
  // which moves the strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // An empty list gives the child an empty environment; only nullopt passes on this process's own.
  if (env) {
    for (auto& e : *env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(),
                                   O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  // Must follow the open, so that standard error shares the file and its write position.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc =
      posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, hence rc and not errno below.
  if (rc != 0) {
    pid_ = -1;
    error_ = std::string(std::strerror(rc)) + ": " + binary;
  }
}

QuayboxProcess::~QuayboxProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
}

bool QuayboxProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, 0 means the child has not ended yet.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = status;
  pid_ = -1;
  return false;
}

void QuayboxProcess::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int QuayboxProcess::wait() {
  if (pid_ <= 0) return status_;
  int status = 0;
  // Starts over when a signal handler interrupts the wait.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  pid_ = -1;
  return status_;
}

}  // namespace qb::test
