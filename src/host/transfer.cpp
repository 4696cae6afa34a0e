// Moving home folders between nodes as btrfs send streams. The data only passes through pipes:
// each chunk read from `btrfs send` goes to the caller, each chunk written goes straight into
// `btrfs receive`.
#include "host/transfer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host/btrfs.h"
#include "host/local.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"

namespace qb {

namespace fs = std::filesystem;

namespace {

// dir/prefix + 8 hexadecimal digits, a name nothing on disk has yet, so that a leftover of an
// earlier run is never taken for this transfer's own.
std::string freshPath(const std::string& dir, const std::string& prefix) {
  for (;;) {
    std::string path = joinPath(dir, prefix + randomHex(4));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return path;
  }
}

Error endedError(const std::string& id) {
  return errorf("transfer {} was closed", id);
}

// A subvolume's own root folder, not a symlink to one: a stream can leave symlinks beside the
// subvolume it receives, and btrfs follows them when it snapshots or deletes.
bool isSubvolumeRoot(const std::string& path) {
  constexpr ino_t kSubvolumeRootInode = 256;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == kSubvolumeRootInode;
}

}  // namespace

ImportFeed::ImportFeed(ChildProcess& cmd, const Context& stop)
    : cmd_(cmd), life_(stop.withCancel()), thread_([this] { run(); }) {}

ImportFeed::~ImportFeed() {
  life_.cancel();
  queue_.close();
  if (thread_.joinable()) thread_.join();
}

void ImportFeed::run() {
  for (;;) {
    auto data = queue_.take(Context::background());
    if (!data) return;
    if (auto st = cmd_.write(life_, *data); !st) {
      // The receiver stopped reading; its standard error says why once it has ended.
      if (!life_.done()) (void)cmd_.wait(life_.withTimeout(std::chrono::seconds(10)));
      {
        std::lock_guard l(mu_);
        failed_ = cmd_.failure("btrfs receive", st.error());
      }
      queue_.close();
      return;
    }
  }
}

Status ImportFeed::failure() {
  std::lock_guard l(mu_);
  if (failed_) return fail(*failed_);
  return {};
}

Status ImportFeed::write(std::string data) {
  if (auto st = failure(); !st) return st;
  if (!queue_.put(life_, std::move(data))) {
    if (auto st = failure(); !st) return st;
    return fail(Error("btrfs receive: the import was stopped"));
  }
  return {};
}

Status ImportFeed::finish() {
  queue_.close();
  if (thread_.joinable()) thread_.join();
  return failure();
}

std::string transfers::add(std::shared_ptr<transfer> t) {
  std::lock_guard l(mu);
  std::string id;
  do {
    id = randomHex(8);
  } while (m.contains(id));
  m[id] = std::move(t);
  return id;
}

transfers::ref::~ref() {
  if (!t_) return;  // moved from
  std::shared_ptr<transfer> last;
  {
    std::lock_guard l(table_->mu);
    // The last holder (the transfer left the table meanwhile) ends it outside the lock.
    if (t_.use_count() == 1) last = std::move(t_);
    t_.reset();
  }
}

Result<transfers::ref> transfers::get(const std::string& id) {
  std::lock_guard l(mu);
  auto it = m.find(id);
  if (it == m.end()) return fail(errorf("no transfer {}", id));
  return ref(*this, it->second);
}

std::shared_ptr<transfer> transfers::take(const std::string& id) {
  std::lock_guard l(mu);
  auto it = m.find(id);
  if (it == m.end()) return nullptr;
  auto t = std::move(it->second);
  m.erase(it);
  return t;
}

bool transfers::owns(const std::string& path) {
  std::lock_guard l(mu);
  return std::any_of(m.begin(), m.end(), [&](const auto& e) {
    return e.second->snapshot == path || e.second->tmpDir == path;
  });
}

std::vector<std::shared_ptr<transfer>> transfers::takeIdle() {
  std::lock_guard l(mu);
  std::vector<std::shared_ptr<transfer>> out;
  // Calls get and let go of their transfers under this lock (transfers::ref), so one that only
  // the table holds has no call driving it, everything the last call did is seen here, and no
  // call can start on it once it is gone.
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.use_count() == 1) {
      out.push_back(std::move(it->second));
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool transferPathName(std::string_view name) {
  for (std::string_view prefix : {".move-", ".incoming-"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.size() < 10 || rest[rest.size() - 9] != '-') return false;
    std::string_view hex = rest.substr(rest.size() - 8);
    bool isHex = std::all_of(hex.begin(), hex.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    return isHex && ours(rest.substr(0, rest.size() - 9));
  }
  return false;
}

void cleanupIncoming(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> entries;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(it->path().string());
  }
  for (const auto& e : entries) {
    if (isSubvolumeRoot(e)) (void)deleteSubvolume(e);
  }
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
  auto fresh = std::make_shared<transfer>();
  fresh->drive = drivePath;
  fresh->machine = machine;
  fresh->snapshot = freshPath(drivePath, ".move-" + machine + "-");
  // Registered before the snapshot exists: see transfers::owns.
  std::string id = exports.add(fresh);
  transfers::ref t(exports, std::move(fresh));
  auto snap = runCommand(
      Context::background(),
      Command{{"btrfs", "subvolume", "snapshot", "-r", *h, t->snapshot}, true, std::nullopt});
  if (!snap.status) {
    (void)exports.take(id);
    return fail(errorf("snapshot: {}: {}", snap.status.error(), trimSpace(snap.output)));
  }
  args.push_back(t->snapshot);
  auto cmd = ChildProcess::start(Context::background(), args, {.pipeOutput = true});
  if (!cmd) {
    (void)deleteSubvolume(t->snapshot);
    (void)exports.take(id);
    return fail(cmd.error());
  }
  t->cmd = std::move(*cmd);
  return id;
}

Result<ExportChunk> Local::ReadExport(const Context&, const std::string& id, int64_t max) {
  auto got = exports.get(id);
  if (!got) return fail(got.error());
  auto& t = **got;
  std::lock_guard use(t.use);
  if (t.ended) return fail(endedError(id));
  if (max <= 0) return ExportChunk{};
  if (t.drained) return ExportChunk{"", true};
  auto c = t.cmd->read(t.stop, static_cast<size_t>(max));
  if (!c.status) return fail(c.status.error());
  if (c.eof) {
    if (auto st = t.cmd->wait(Context::background()); !st) {
      return fail(t.cmd->failure("btrfs send", st.error()));
    }
    t.drained = true;
  }
  return ExportChunk{std::move(c.data), c.eof};
}

Status Local::CloseExport(const Context&, const std::string& id) {
  auto got = exports.get(id);
  if (!got) return {};
  auto& t = **got;
  t.stop.cancel();
  std::lock_guard use(t.use);
  t.ended = true;
  t.cmd.reset();
  // Forgotten only once the snapshot is gone, so that no sweep deletes it at the same time.
  auto st = deleteSubvolume(t.snapshot);
  (void)exports.take(id);
  return st;
}

Result<std::string> Local::ImportHome(const Context&, const std::string& drivePath,
                                      const std::string& machine) {
  auto h = home(drivePath, machine);
  if (!h) return fail(h.error());
  struct stat st {};
  if (::lstat(h->c_str(), &st) == 0) {
    return fail(errorf("{} already has a home folder for {}; remove it first", name, machine));
  }
  auto fresh = std::make_shared<transfer>();
  fresh->drive = drivePath;
  fresh->machine = machine;
  fresh->tmpDir = freshPath(drivePath, ".incoming-" + machine + "-");
  // Registered before the folder exists: see transfers::owns.
  std::string id = imports.add(fresh);
  transfers::ref t(imports, std::move(fresh));
  if (::mkdir(t->tmpDir.c_str(), 0700) != 0) {
    int err = errno;
    (void)imports.take(id);
    return fail(errorf("mkdir {}: {}", t->tmpDir, std::strerror(err)));
  }
  return id;
}

Status Local::WriteImport(const Context&, const std::string& id, std::string data) {
  auto got = imports.get(id);
  if (!got) return fail(got.error());
  auto& t = **got;
  std::lock_guard use(t.use);
  if (t.ended) return fail(endedError(id));
  if (!t.cmd) {
    // In a chroot of the incoming folder: the paths in a stream come from another node, and
    // `..`, absolute paths and symlinks would otherwise reach anywhere on this host.
    auto cmd = ChildProcess::start(Context::background(),
                                   {"btrfs", "receive", "-q", "-C", t.tmpDir}, {.pipeInput = true});
    if (!cmd) return fail(cmd.error());
    t.cmd = std::move(*cmd);
    t.feed = std::make_unique<ImportFeed>(*t.cmd, t.stop);
  }
  return t.feed->write(std::move(data));
}

Status Local::EndReceive(const Context&, const std::string& id) {
  auto got = imports.get(id);
  if (!got) return fail(got.error());
  auto& t = **got;
  std::lock_guard use(t.use);
  if (t.ended) return fail(endedError(id));
  if (!t.cmd) return fail(Error("nothing was received"));
  auto cmd = std::move(t.cmd);
  Status fed = t.feed->finish();
  t.feed.reset();
  if (!fed) return fed;
  cmd->closeInput();
  // Ends with the transfer's stop, so that an abort is not held up by a receive that hangs.
  if (auto st = cmd->wait(t.stop); !st) {
    return fail(cmd->failure("btrfs receive", st.error()));
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(t.tmpDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail(errorf("open {}: {}", t.tmpDir, ec.message()));
  std::sort(names.begin(), names.end());
  std::vector<std::string> fresh;
  for (auto& n : names) {
    if (t.seen.insert(n).second) fresh.push_back(n);
  }
  // One stream makes one subvolume; anything else in the folder was written outside it.
  if (fresh.size() != 1 || !isSubvolumeRoot(joinPath(t.tmpDir, fresh.front()))) {
    t.latest.clear();
    return fail(Error("btrfs receive: the stream wrote outside the subvolume it carries"));
  }
  t.latest = fresh.front();
  return {};
}

Status Local::FinishImport(const Context&, const std::string& id, int64_t quotaMB) {
  auto got = imports.get(id);
  if (!got) return fail(got.error());
  auto& t = *got;
  // A receive that was never ended is stopped before its folder goes.
  t->stop.cancel();
  std::lock_guard use(t->use);
  if (t->ended) return fail(endedError(id));
  t->ended = true;
  t->feed.reset();
  t->cmd.reset();
  // Registered until the folder is gone, so that no sweep takes it for a leftover.
  struct Cleanup {
    transfers& table;
    const std::string& id;
    std::string dir;
    ~Cleanup() {
      cleanupIncoming(dir);
      (void)table.take(id);
    }
  } cleanup{imports, id, t->tmpDir};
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
  auto got = imports.get(id);
  if (!got) return {};
  auto& t = **got;
  t.stop.cancel();
  std::lock_guard use(t.use);
  t.ended = true;
  // The feed writes into the receive: it ends first.
  t.feed.reset();
  t.cmd.reset();
  // Forgotten only once the folder is gone, so that no sweep removes it at the same time.
  cleanupIncoming(t.tmpDir);
  (void)imports.take(id);
  return {};
}

void Local::removeLeftovers() {
  std::lock_guard sweep(sweepMu);
  for (const auto& d : cfg.Drives) {
    std::error_code ec;
    std::vector<std::string> found;
    for (fs::directory_iterator it(d.Path, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string entry = it->path().filename().string();
      if (transferPathName(entry)) found.push_back(joinPath(d.Path, entry));
    }
    for (const auto& path : found) {
      if (exports.owns(path) || imports.owns(path)) continue;
      // A transfer removes its path before it forgets it: one that ended since the listing has
      // left nothing here.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (fs::path(path).filename().string().starts_with(".incoming-")) {
        cleanupIncoming(path);
      } else if (auto st = deleteSubvolume(path); !st) {
        logf("transfer: removing leftover {}: {}", path, st.error());
        continue;
      }
      logf("transfer: removed leftover {}", path);
    }
  }
}

void Local::dropIdleTransfers() {
  std::lock_guard sweep(sweepMu);
  for (auto& t : exports.takeIdle()) {
    t->cmd.reset();
    (void)deleteSubvolume(t->snapshot);
    logf("transfer: removed abandoned {}", t->snapshot);
  }
  for (auto& t : imports.takeIdle()) {
    t->feed.reset();
    t->cmd.reset();
    cleanupIncoming(t->tmpDir);
    logf("transfer: removed abandoned {}", t->tmpDir);
  }
}

}  // namespace qb
