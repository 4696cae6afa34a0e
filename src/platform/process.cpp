#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

extern char** environ;

namespace qb {

namespace {

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error sysError(std::string_view what) {
  return errorf("{}: {}", what, std::strerror(errno));
}

// A pipe whose ends are closed on exec; the child gets its end through dup2.
Result<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(sysError("pipe"));
  return std::pair{Fd(p[0]), Fd(p[1])};
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Go's wording for how a process ended.
Status exitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) == 0) return {};
    return fail(errorf("exit status {}", WEXITSTATUS(wstatus)));
  }
  if (WIFSIGNALED(wstatus)) {
    std::string name = ::strsignal(WTERMSIG(wstatus));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return fail(errorf("signal: {}", name));
  }
  return fail(errorf("unknown wait status {}", wstatus));
}

Error startError(const std::string& file, int err) {
  if (err == ENOENT && file.find('/') == std::string::npos) {
    return errorf("exec: {}: executable file not found in $PATH", quote(file));
  }
  return errorf("fork/exec {}: {}", file, std::strerror(err));
}

// Reads what is available; false at end of file or on an error.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Blocks SIGPIPE on this thread while a child's input is written, so that a child that stops
// reading makes the write fail with EPIPE instead of ending this process.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~PipeSignalGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{};
    if (!sigismember(&old_, SIGPIPE)) {
      while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

// The spawned child with its pipes; waited for in the destructor whatever happened before.
class Child {
 public:
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  Status spawn(const Command& cmd) {
    if (cmd.argv.empty()) return fail(Error("running a command: no arguments"));
    auto outPipe = makePipe();
    if (!outPipe) return fail(outPipe.error());
    Fd errRead, errWrite, inRead, inWrite;
    if (!cmd.combinedOutput) {
      auto p = makePipe();
      if (!p) return fail(p.error());
      errRead = std::move(p->first), errWrite = std::move(p->second);
    }
    if (cmd.input) {
      auto p = makePipe();
      if (!p) return fail(p.error());
      inRead = std::move(p->first), inWrite = std::move(p->second);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (inRead) {
      posix_spawn_file_actions_adddup2(&fa, inRead.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, outPipe->second.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, errWrite ? errWrite.get() : outPipe->second.get(), 2);

    // The child starts with no blocked signals and default handlers, whatever this thread has.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(startError(cmd.argv[0], rc));
    pid_ = pid;

    out_ = std::move(outPipe->first);
    err_ = std::move(errRead);
    in_ = std::move(inWrite);
    for (const Fd* fd : {&out_, &err_, &in_}) {
      if (*fd) setNonBlocking(fd->get());
    }
    // Tells when the child ends even if something it left behind keeps the pipes open.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return fail(sysError("pidfd_open"));
    pidfd_.reset(pidfd);
    return {};
  }

  // Moves data until the child has ended; kills it when the cancel descriptor fires.
  void pump(int cancelFd, const std::string& input, ProcessResult& res, bool& killed) {
    PipeSignalGuard guard;
    size_t written = 0;
    if (in_ && input.empty()) in_.reset();
    for (;;) {
      pollfd fds[5];
      int n = 0;
      auto add = [&](int fd, short events) {
        fds[n] = pollfd{fd, events, 0};
        return n++;
      };
      int iOut = out_ ? add(out_.get(), POLLIN) : -1;
      int iErr = err_ ? add(err_.get(), POLLIN) : -1;
      int iIn = in_ ? add(in_.get(), POLLOUT) : -1;
      int iPid = add(pidfd_.get(), POLLIN);
      int iCancel = killed ? -1 : add(cancelFd, POLLIN);
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        ::kill(pid_, SIGKILL);
        killed = true;
        continue;
      }
      if (iOut >= 0 && fds[iOut].revents && !drain(out_.get(), res.output)) out_.reset();
      if (iErr >= 0 && fds[iErr].revents && !drain(err_.get(), res.errorOutput)) err_.reset();
      if (iIn >= 0 && fds[iIn].revents) {
        ssize_t w = ::write(in_.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_.reset();
      }
      if (iCancel >= 0 && fds[iCancel].revents) {
        ::kill(pid_, SIGKILL);
        killed = true;
      }
      if (fds[iPid].revents) {
        // Whatever the child wrote before it ended is in the pipes now.
        if (out_) drain(out_.get(), res.output);
        if (err_) drain(err_.get(), res.errorOutput);
        return;
      }
    }
  }

  int reap() {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return wstatus;
  }

 private:
  pid_t pid_ = 0;
  Fd out_, err_, in_, pidfd_;
};

}  // namespace

ProcessResult runCommand(const Context& ctx, const Command& cmd) {
  ProcessResult res;
  Child child;
  if (auto st = child.spawn(cmd); !st) {
    res.status = fail(st.error());
    return res;
  }
  Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel) {
    res.status = fail(sysError("eventfd"));
    return res;
  }
  bool killed = false;
  {
    auto reg = ctx.onDone([fd = cancel.get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
    child.pump(cancel.get(), cmd.input.value_or(""), res, killed);
  }
  int wstatus = child.reap();
  res.status = exitStatus(wstatus);
  if (killed && ctx.done() && !res.status) res.status = fail(ctx.err());
  return res;
}

}  // namespace qb
