#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/memory.h"
#include "platform/text.h"

extern char** environ;

namespace qb {

namespace {

// A pipe whose ends are closed on exec; the child gets its end through dup2.
Result<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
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
  return sysError("fork/exec", file, err);
}

// The standard descriptors of a child; -1 means /dev/null. Two may be the same descriptor.
struct StdFds {
  int in = -1, out = -1, err = -1;
};

// Starts argv with the given standard descriptors and nothing else open: descriptors of this
// process are not all close-on-exec (sockets of the network library), and a child holding a
// socket would keep a closed connection or a listener alive. The child also starts with no
// blocked signals and default handlers, whatever this thread has.
Result<pid_t> spawn(const std::vector<std::string>& argv, StdFds fds) {
  if (argv.empty()) return fail(Error("running a command: no arguments"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto place = [&](int fd, int target, int flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    }
  };
  place(fds.in, 0, O_RDONLY);
  place(fds.out, 1, O_WRONLY);
  place(fds.err, 2, O_WRONLY);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(startError(argv[0], rc));
  return pid;
}

// Tells when the child ends even if something it left behind keeps its pipes open.
Result<Fd> openPidfd(pid_t pid) {
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return fail(sysError("pidfd_open", "", errno));
  return fd;
}

int reap(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

// Reads what is available; false at end of file or on an error.
bool drain(int fd, std::string& into, size_t limit = std::string::npos) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t keep = std::min(static_cast<size_t>(n), limit - std::min(limit, into.size()));
      into.append(buf, keep);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// An eventfd that becomes readable when the context ends, for poll.
class CancelFd {
 public:
  Status open(const Context& ctx) {
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_) return fail(sysError("eventfd", "", errno));
    reg_ = ctx.onDone([fd = fd_.get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
    return {};
  }
  int get() const { return fd_.get(); }

 private:
  Fd fd_;
  Context::Registration reg_;  // dropped before fd_ is closed
};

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

// The child of runCommand with its pipes; waited for in the destructor whatever happened before.
class Child {
 public:
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  Status spawn(const Command& cmd) {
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
    int out = outPipe->second.get();
    auto pid = qb::spawn(cmd.argv, {inRead.get(), out, errWrite ? errWrite.get() : out});
    if (!pid) return fail(pid.error());
    pid_ = *pid;

    out_ = std::move(outPipe->first);
    err_ = std::move(errRead);
    in_ = std::move(inWrite);
    for (const Fd* fd : {&out_, &err_, &in_}) {
      if (*fd) setNonBlocking(fd->get());
    }
    auto pidfd = openPidfd(pid_);
    if (!pidfd) return fail(pidfd.error());
    pidfd_ = std::move(*pidfd);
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
    int wstatus = qb::reap(pid_);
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
  bool killed = false;
  {
    CancelFd cancel;
    if (auto st = cancel.open(ctx); !st) {
      res.status = fail(st.error());
      return res;
    }
    child.pump(cancel.get(), cmd.input.value_or(""), res, killed);
  }
  int wstatus = child.reap();
  res.status = exitStatus(wstatus);
  if (killed && ctx.done() && !res.status) res.status = fail(ctx.err());
  return res;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Context& life,
                                                          std::vector<std::string> argv,
                                                          Options options) {
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->argv_ = std::move(argv);
  c->options_ = options;
  Fd inRead, outWrite;
  if (options.pipeInput) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    inRead = std::move(p->first), c->in_ = std::move(p->second);
  }
  if (options.pipeOutput) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    c->out_ = std::move(p->first), outWrite = std::move(p->second);
  }
  auto errPipe = makePipe();
  if (!errPipe) return fail(errPipe.error());
  c->err_ = std::move(errPipe->first);
  // Bigger pipes mean fewer wake-ups per chunk; the default size still works.
  for (const Fd* fd : {&c->in_, &c->out_}) {
    if (*fd) ::fcntl(fd->get(), F_SETPIPE_SZ, 1 << 20);
  }
  auto pid = spawn(c->argv_, {inRead.get(), outWrite.get(), errPipe->second.get()});
  if (!pid) return fail(pid.error());
  c->pid_ = *pid;
  for (const Fd* fd : {&c->in_, &c->out_, &c->err_}) {
    if (*fd) setNonBlocking(fd->get());
  }
  auto pidfd = openPidfd(c->pid_);
  if (!pidfd) return fail(pidfd.error());  // the destructor kills and reaps
  c->pidfd_ = std::move(*pidfd);
  c->life_ = life.onDone([p = c.get()] { p->kill(); });
  return c;
}

ChildProcess::~ChildProcess() {
  life_ = Context::Registration();
  std::lock_guard l(waitMu_);
  if (pid_ > 0 && !result_) {
    if (pidfd_) {
      kill();
    } else {
      ::kill(pid_, SIGKILL);
    }
    reap(pid_);
  }
}

void ChildProcess::kill() {
  // Through the pidfd: a reaped child's number may belong to another process by now. (glibc's
  // wrapper lacks C linkage in this version.)
  if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

void ChildProcess::drainErrors() {
  std::lock_guard l(errMu_);
  if (!errEnded_ && !drain(err_.get(), errors_, options_.errorLimit)) errEnded_ = true;
}

std::string ChildProcess::errorOutput() {
  drainErrors();
  std::lock_guard l(errMu_);
  return errors_;
}

Error ChildProcess::failure(std::string_view what, const Error& cause) {
  std::string errors = errorOutput();
  return Error::withCause(fmt::format("{}: {}: {}", what, cause.message(), trimSpace(errors)),
                          cause);
}

bool ChildProcess::await(int cancelFd, int fd, short events) {
  for (;;) {
    // A child that ended has written all it will into its pipes; the caller looks again.
    if (exited_ && (fd < 0 || fd == out_.get())) return true;
    pollfd fds[4];
    int n = 0;
    auto add = [&](int f, short ev) {
      fds[n] = pollfd{f, ev, 0};
      return n++;
    };
    int iCancel = add(cancelFd, POLLIN);
    int iFd = fd >= 0 ? add(fd, events) : -1;
    bool watchErrors;
    {
      std::lock_guard l(errMu_);
      watchErrors = !errEnded_;
    }
    int iErr = watchErrors ? add(err_.get(), POLLIN) : -1;
    int iPid = exited_ ? -1 : add(pidfd_.get(), POLLIN);
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // the caller's next system call reports what is wrong
    }
    if (iErr >= 0 && fds[iErr].revents) drainErrors();
    if (iPid >= 0 && fds[iPid].revents) exited_ = true;
    if (fds[iCancel].revents) return false;
    if (iFd >= 0 && fds[iFd].revents) return true;
  }
}

ChildProcess::Chunk ChildProcess::read(const Context& ctx, size_t max) {
  Chunk c;
  if (!out_) {
    c.status = fail(errorf("reading from {}: its output is not piped to us", argv_[0]));
    return c;
  }
  if (outEnded_) {
    c.eof = true;
    return c;
  }
  if (max == 0) return c;
  if (ctx.done()) {
    c.status = fail(ctx.err());
    return c;
  }
  CancelFd cancel;
  if (auto st = cancel.open(ctx); !st) {
    c.status = fail(st.error());
    return c;
  }
  // Room is not zeroed, as the reads fill it, so a large max costs only address space until the
  // bytes are there; beyond a home transfer's chunk it grows with what comes.
  auto grow = [&c](size_t n) { resizeForOverwrite(c.data, n); };
  grow(std::min(max, size_t{4} << 20));
  size_t got = 0;
  while (got < max) {
    if (got == c.data.size()) grow(std::min(max, got * 2));
    bool exitedBefore = exited_;
    ssize_t n = ::read(out_.get(), c.data.data() + got, c.data.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno == EAGAIN && exitedBefore)) {
      // Also the end when the child has ended and its pipe is empty, even if something it left
      // behind still holds the pipe open.
      outEnded_ = true;
      c.eof = true;
      break;
    }
    if (errno != EAGAIN) {
      c.status = fail(sysError("reading from", argv_[0], errno));
      break;
    }
    if (!await(cancel.get(), out_.get(), POLLIN)) {
      c.status = fail(ctx.err());
      break;
    }
  }
  c.data.resize(got);
  return c;
}

Status ChildProcess::write(const Context& ctx, std::string_view data) {
  if (!in_) return fail(errorf("writing to {}: its input is closed or not piped", argv_[0]));
  CancelFd cancel;
  if (auto st = cancel.open(ctx); !st) return st;
  PipeSignalGuard guard;
  while (!data.empty()) {
    if (ctx.done()) return fail(ctx.err());
    ssize_t n = ::write(in_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(sysError("writing to", argv_[0], errno));
    if (!await(cancel.get(), in_.get(), POLLOUT)) return fail(ctx.err());
  }
  return {};
}

void ChildProcess::closeInput() {
  in_.reset();
}

Status ChildProcess::wait(const Context& ctx) {
  std::lock_guard l(waitMu_);
  if (result_) return *result_;
  in_.reset();
  out_.reset();
  CancelFd cancel;
  bool opened = static_cast<bool>(cancel.open(ctx));
  bool cancelled = !opened || !await(cancel.get(), -1, 0);
  if (cancelled) kill();
  int wstatus = reap(pid_);
  // What it wrote before it ended is in the pipe now.
  drainErrors();
  result_ = exitStatus(wstatus);
  if (cancelled && !*result_) result_ = fail(opened ? ctx.err() : Error("waiting: no eventfd"));
  return *result_;
}

}  // namespace qb
