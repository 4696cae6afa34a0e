// Running outside commands: an argument list (never a shell), always waited for. A child gets
// standard input, output and error and no other descriptor of this process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace qb {

struct Command {
  // argv[0] is found through the search path unless it holds a "/".
  std::vector<std::string> argv;
  // Standard error goes into the same buffer as standard output, in the order written.
  bool combinedOutput = false;
  // Written to the standard input, which is then closed; without it the input is /dev/null.
  std::optional<std::string> input;
};

struct ProcessResult {
  // Standard output (and standard error when combined).
  std::string output;
  // Standard error when not combined.
  std::string errorOutput;
  // The failure, as "exit status 1", "signal: killed", the context's error when it ended the
  // command, or the reason it could not be started.
  Status status;
};

// Runs the command to its end. When ctx ends first the command is killed, then waited for.
// Output that a left-behind grandchild writes after the command exited is not waited for.
ProcessResult runCommand(const Context& ctx, const Command& cmd);

// A running child whose standard input and output the caller streams in chunks (a btrfs send
// read from, a btrfs receive written to). Its standard error is kept in memory for messages.
//
// Contract:
// - The child is killed when the context given to start ends; the destructor kills it unless it
//   was waited for, then waits for it. No child is ever left unreaped.
// - One thread may read while another writes (a filter such as cat needs both). wait, kill,
//   closeInput and errorOutput may be called from any thread, but wait and closeInput not while
//   a write runs, and wait not while a read runs.
// - The context of read, write and wait bounds that call only: when it ends first, read and
//   write return its error and leave the child running; wait kills the child, reaps it and
//   returns the context's error.
// - Standard error is read whenever any call waits, so a child that writes much of it never
//   stalls; the first errorLimit bytes are kept, the rest is dropped.
class ChildProcess {
 public:
  struct Options {
    // Otherwise the child's input is /dev/null.
    bool pipeInput = false;
    // Otherwise the child's output goes to /dev/null.
    bool pipeOutput = false;
    size_t errorLimit = 64 << 10;
  };

  // Starts argv[0] (found through the search path unless it holds a "/"). life ending kills it.
  // Errors read as in runCommand ("exec: ...", "fork/exec ...").
  static Result<std::unique_ptr<ChildProcess>> start(const Context& life,
                                                     std::vector<std::string> argv,
                                                     Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  struct Chunk {
    // The bytes read, also when status is an error.
    std::string data;
    // The output has ended (the child closed it, or ended itself and all it wrote was read).
    // Every later read returns no bytes and eof again.
    bool eof = false;
    Status status;
  };
  // Reads until max bytes have come or the output ends. max 0 returns at once with no bytes.
  Chunk read(const Context& ctx, size_t max);
  // Writes all of data; a child that stopped reading makes it fail ("writing to ARGV0: broken
  // pipe") instead of ending this process.
  Status write(const Context& ctx, std::string_view data);
  // Closes the child's input: it reads the end of its input stream.
  void closeInput();
  // Closes this side of both pipes (a child still writing gets a broken pipe), then waits for the
  // child to end; the error is its exit as in runCommand ("exit status 1", "signal: killed").
  // Once the child was reaped, every call returns the same result at once.
  Status wait(const Context& ctx);
  // Sends SIGKILL unless the child was reaped; wait still has to reap it.
  void kill();
  pid_t pid() const { return pid_; }
  // What the child wrote to standard error so far (bounded as above).
  std::string errorOutput();
  // "what: cause: standard error with surrounding white space removed", keeping cause's kind
  // (such as "btrfs send: exit status 1: ERROR: ...").
  Error failure(std::string_view what, const Error& cause);

 private:
  ChildProcess() = default;
  // Reads what standard error holds now.
  void drainErrors();
  // Waits until fd is ready for events (fd -1: until the child has ended), reading standard
  // error meanwhile; false when the cancel descriptor fired first.
  bool await(int cancelFd, int fd, short events);

  std::vector<std::string> argv_;
  Options options_;
  pid_t pid_ = 0;
  Fd in_, out_, err_, pidfd_;
  std::atomic<bool> outEnded_ = false;
  std::atomic<bool> exited_ = false;
  std::mutex errMu_;
  std::string errors_;
  bool errEnded_ = false;
  std::mutex waitMu_;
  std::optional<Status> result_;
  Context::Registration life_;
};

}  // namespace qb
