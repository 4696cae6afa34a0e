// Moving home folders between nodes as btrfs send streams. The data only passes through pipes:
// each chunk read from `btrfs send` goes to the caller, each chunk written goes straight into
// `btrfs receive`.
#include "host/transfer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/btrfs.h"
#include "host/local.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"

extern char** environ;

namespace qb {

namespace fs = std::filesystem;

namespace {

std::string hexBytes(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : randomBytes(n)) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// The process failure in the words runCommand uses.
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

// Blocks SIGPIPE on this thread while writing into a child's input, so that a receiver that
// died makes the write fail with EPIPE instead of ending the process.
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
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

class StreamProcess {
 public:
  enum class Pipe { Output, Input };

  static Result<std::unique_ptr<StreamProcess>> start(const std::vector<std::string>& argv,
                                                      Pipe pipe) {
    std::unique_ptr<StreamProcess> p(new StreamProcess());
    int data[2], err[2];
    if (::pipe2(data, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", std::strerror(errno)));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(data[0]), ::close(data[1]);
      return fail(errorf("pipe: {}", std::strerror(errno)));
    }
    int childEnd = pipe == Pipe::Output ? data[1] : data[0];
    p->fd_ = pipe == Pipe::Output ? data[0] : data[1];

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipe == Pipe::Output) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, childEnd, 1);
    } else {
      posix_spawn_file_actions_adddup2(&fa, childEnd, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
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
    int rc = ::posix_spawnp(&p->pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(childEnd);
    ::close(err[1]);
    if (rc != 0) {
      p->pid_ = 0;
      ::close(err[0]);
      return fail(errorf("fork/exec {}: {}", argv[0], std::strerror(rc)));
    }
    p->errReader_ = std::thread([p = p.get(), fd = err[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard l(p->mu_);
        p->stderr_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
    return p;
  }

  ~StreamProcess() {
    closePipe();
    if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
    (void)wait();
  }

  // Fills buf from the output until it is full or the output ends; the bytes read.
  Result<size_t> readFull(char* buf, size_t max) {
    size_t n = 0;
    while (n < max) {
      ssize_t r = ::read(fd_, buf + n, max - n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(errorf("read |0: {}", std::strerror(errno)));
      if (r == 0) break;
      n += static_cast<size_t>(r);
    }
    return n;
  }

  Status writeAll(std::string_view data) {
    PipeSignalGuard guard;
    while (!data.empty()) {
      ssize_t w = ::write(fd_, data.data(), data.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errorf("write |1: {}", std::strerror(errno)));
      data.remove_prefix(static_cast<size_t>(w));
    }
    return {};
  }

  void closePipe() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void kill() {
    if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
  }

  // Waits for the process and for the end of its standard error; later calls repeat the result.
  Status wait() {
    if (!waited_ && pid_ > 0) {
      int wstatus = 0;
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      status_ = exitStatus(wstatus);
      waited_ = true;
    }
    if (errReader_.joinable()) errReader_.join();
    return status_;
  }

  bool waited() const { return waited_; }

  // The standard error so far, surrounding white space removed.
  std::string errors() {
    std::lock_guard l(mu_);
    return std::string(trimSpace(stderr_));
  }

 private:
  StreamProcess() = default;

  pid_t pid_ = 0;
  int fd_ = -1;
  bool waited_ = false;
  Status status_;
  std::mutex mu_;
  std::string stderr_;
  std::thread errReader_;
};

transfer::transfer() = default;
transfer::~transfer() = default;

std::string transfers::add(std::shared_ptr<transfer> t) {
  std::lock_guard l(mu);
  std::string id;
  do {
    id = hexBytes(8);
  } while (m.contains(id));
  m[id] = std::move(t);
  return id;
}

Result<std::shared_ptr<transfer>> transfers::get(const std::string& id) {
  std::lock_guard l(mu);
  auto it = m.find(id);
  if (it == m.end()) return fail(errorf("no transfer {}", id));
  return it->second;
}

std::shared_ptr<transfer> transfers::take(const std::string& id) {
  std::lock_guard l(mu);
  auto it = m.find(id);
  if (it == m.end()) return nullptr;
  auto t = std::move(it->second);
  m.erase(it);
  return t;
}

void cleanupIncoming(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> entries;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(it->path().string());
  }
  for (const auto& e : entries) (void)deleteSubvolume(e);
  fs::remove_all(dir, ec);
}

Result<std::string> Local::ExportHome(const Context&, const std::string& drivePath,
                                      const std::string& machine, const std::string& parent) {
  auto h = home(drivePath, machine);
  if (!h) return fail(h.error());
  std::vector<std::string> args{"btrfs", "send", "-q"};
  if (!parent.empty()) {
    auto p = exports.get(parent);
    if (!p) return fail(p.error());
    args.push_back("-p");
    args.push_back((*p)->snapshot);
  }
  auto t = std::make_shared<transfer>();
  t->drive = drivePath;
  t->machine = machine;
  t->snapshot = joinPath(drivePath, ".move-" + machine + "-" + hexBytes(4));
  auto snap = runCommand(
      Context::background(),
      Command{{"btrfs", "subvolume", "snapshot", "-r", *h, t->snapshot}, true, std::nullopt});
  if (!snap.status) {
    return fail(errorf("snapshot: {}: {}", snap.status.error(), trimSpace(snap.output)));
  }
  args.push_back(t->snapshot);
  auto cmd = StreamProcess::start(args, StreamProcess::Pipe::Output);
  if (!cmd) {
    (void)deleteSubvolume(t->snapshot);
    return fail(cmd.error());
  }
  t->cmd = std::move(*cmd);
  return exports.add(std::move(t));
}

Result<ExportChunk> Local::ReadExport(const Context&, const std::string& id, int64_t max) {
  auto got = exports.get(id);
  if (!got) return fail(got.error());
  auto& t = **got;
  if (max <= 0) return ExportChunk{};
  // A drained export has nothing more to give.
  if (t.cmd->waited()) return ExportChunk{"", true};
  ExportChunk chunk;
  chunk.Data.resize(static_cast<size_t>(max));
  auto n = t.cmd->readFull(chunk.Data.data(), chunk.Data.size());
  if (!n) return fail(n.error());
  chunk.Data.resize(*n);
  if (*n < static_cast<size_t>(max)) {
    t.cmd->closePipe();
    if (auto st = t.cmd->wait(); !st) {
      return fail(errorf("btrfs send: {}: {}", st.error(), t.cmd->errors()));
    }
    chunk.End = true;
  }
  return chunk;
}

Status Local::CloseExport(const Context&, const std::string& id) {
  auto t = exports.take(id);
  if (!t) return {};
  t->cmd.reset();
  return deleteSubvolume(t->snapshot);
}

Result<std::string> Local::ImportHome(const Context&, const std::string& drivePath,
                                      const std::string& machine) {
  auto h = home(drivePath, machine);
  if (!h) return fail(h.error());
  struct stat st {};
  if (::lstat(h->c_str(), &st) == 0) {
    return fail(errorf("{} already has a home folder for {}; remove it first", name, machine));
  }
  auto t = std::make_shared<transfer>();
  t->drive = drivePath;
  t->machine = machine;
  t->tmpDir = joinPath(drivePath, ".incoming-" + machine + "-" + hexBytes(4));
  if (::mkdir(t->tmpDir.c_str(), 0700) != 0) {
    return fail(errorf("mkdir {}: {}", t->tmpDir, std::strerror(errno)));
  }
  return imports.add(std::move(t));
}

Status Local::WriteImport(const Context&, const std::string& id, std::string_view data) {
  auto got = imports.get(id);
  if (!got) return fail(got.error());
  auto& t = **got;
  if (!t.cmd) {
    auto cmd =
        StreamProcess::start({"btrfs", "receive", "-q", t.tmpDir}, StreamProcess::Pipe::Input);
    if (!cmd) return fail(cmd.error());
    t.cmd = std::move(*cmd);
  }
  if (auto st = t.cmd->writeAll(data); !st) {
    // The receiver stopped reading: its standard error says why once it has ended.
    t.cmd->closePipe();
    (void)t.cmd->wait();
    return fail(errorf("btrfs receive: {}: {}", st.error(), t.cmd->errors()));
  }
  return {};
}

Status Local::EndReceive(const Context&, const std::string& id) {
  auto got = imports.get(id);
  if (!got) return fail(got.error());
  auto& t = **got;
  if (!t.cmd) return fail(Error("nothing was received"));
  auto cmd = std::move(t.cmd);
  cmd->closePipe();
  if (auto st = cmd->wait(); !st) {
    return fail(errorf("btrfs receive: {}: {}", st.error(), cmd->errors()));
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(t.tmpDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail(errorf("open {}: {}", t.tmpDir, ec.message()));
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    if (t.seen.insert(n).second) t.latest = n;
  }
  return {};
}

Status Local::FinishImport(const Context&, const std::string& id, int64_t quotaMB) {
  auto t = imports.take(id);
  if (!t) return fail(errorf("no transfer {}", id));
  // A receive that was never ended is stopped before its folder goes.
  t->cmd.reset();
  struct Cleanup {
    std::string dir;
    ~Cleanup() { cleanupIncoming(dir); }
  } cleanup{t->tmpDir};
  if (t->latest.empty()) return fail(Error("nothing was received"));
  auto h = home(t->drive, t->machine);
  if (!h) return fail(h.error());
  // A snapshot onto an existing folder would land inside it and report success.
  struct stat st {};
  if (::lstat(h->c_str(), &st) == 0) {
    return fail(errorf("{} already has a home folder for {}; remove it first", name, t->machine));
  }
  auto snap =
      runCommand(Context::background(),
                 Command{{"btrfs", "subvolume", "snapshot", joinPath(t->tmpDir, t->latest), *h},
                         true,
                         std::nullopt});
  if (!snap.status) {
    return fail(errorf("snapshot: {}: {}", snap.status.error(), trimSpace(snap.output)));
  }
  return setQuota(*h, quotaMB);
}

Status Local::AbortImport(const Context&, const std::string& id) {
  auto t = imports.take(id);
  if (!t) return {};
  t->cmd.reset();
  cleanupIncoming(t->tmpDir);
  return {};
}

}  // namespace qb
