// The built quaybox as a child process, as a user would run it, with its standard output and
// error together in a file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qb::test {

class QuayboxProcess {
 public:
  // args follow the program's name; env is the child's environment as NAME=value entries (this
  // process's when none); append keeps what the output file already holds.
  QuayboxProcess(std::vector<std::string> args, const std::filesystem::path& output,
                 std::optional<std::vector<std::string>> env = std::nullopt, bool append = false);
  // Killed (SIGKILL) if still running, and always waited for.
  ~QuayboxProcess();
  QuayboxProcess(const QuayboxProcess&) = delete;
  QuayboxProcess& operator=(const QuayboxProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Why it did not start.
  const std::string& error() const { return error_; }
  // Until it is reaped; -1 after.
  pid_t pid() const { return pid_; }
  // False once it has ended (it is reaped then).
  bool running();
  void signal(int sig);
  // Waits for its end; the raw wait status, kept once reaped; -1 if it never started.
  int wait();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string error_;
};

}  // namespace qb::test
