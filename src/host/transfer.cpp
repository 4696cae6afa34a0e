// Moving home folders between nodes as btrfs send streams. The data only passes through pipes:
// each chunk read from `btrfs send` goes to the caller, each chunk written goes straight into
// `btrfs receive`.
#include "host/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    t_->lastUsed = std::chrono::steady_clock::now();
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

std::vector<std::shared_ptr<transfer>> transfers::takeIdle(Duration idleFor) {
  std::lock_guard l(mu);
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<transfer>> out;
  // Calls get and let go of their transfers under this lock (transfers::ref), so one that only
  // the table holds has no call driving it, everything the last call did is seen here, and no
  // call can start on it once it is gone.
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.use_count() == 1 && now - it->second->lastUsed >= idleFor) {
      out.push_back(std::move(it->second));
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

namespace {

bool plainTransferName(std::string_view name) {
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool transferPathName(std::string_view name) {
  return plainTransferName(name) || parseNestedName(name).has_value();
}

std::string nestedName(std::string_view base, std::string_view rel) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(base);
  out += '.';
  for (unsigned char c : rel) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> parseNestedName(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view base = name.substr(0, dot), hex = name.substr(dot + 1);
  if (!base.starts_with(".move-") || !plainTransferName(base)) return std::nullopt;
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string rel;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    rel += static_cast<char>(hi << 4 | lo);
  }
  if (rel.front() == '/' || rel.back() == '/' || rel.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  for (size_t at = 0; at <= rel.size();) {
    size_t end = std::min(rel.find('/', at), rel.size());
    std::string_view part = std::string_view(rel).substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    at = end + 1;
  }
  return std::pair{std::string(base), std::move(rel)};
}

void cleanupIncoming(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> entries;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(it->path().string());
  }
  for (const auto& e : entries) {
    if (isSubvolumeRoot(e)) (void)deleteHome(e);
  }
  fs::remove_all(dir, ec);
}

namespace {

// Deletes an export's snapshots, those of the subvolumes inside the home first; the home
// snapshot's failure is returned. The list stays: an incremental export reads it without
// the transfer's lock.
Status removeSnapshots(const transfer& t) {
  for (auto it = t.nested.rbegin(); it != t.nested.rend(); ++it) (void)deleteHome(it->snapshot);
  return deleteHome(t.snapshot);
}

}  // namespace

Result<std::string> Local::ExportHome(const Context&, const std::string& drivePath,
                                      const std::string& machine, const std::string& parent) {
  auto h = home(drivePath, machine);
  if (!h) return fail(h.error());
  std::vector<std::string> args{"btrfs", "send", "-q"};
  std::vector<transfer::Nested> before;
  if (!parent.empty()) {
    auto p = exports.get(parent);
    if (!p) return fail(p.error());
    args.push_back("-p");
    args.push_back((*p)->snapshot);
    before = (*p)->nested;
  }
  auto fresh = std::make_shared<transfer>();
  fresh->drive = drivePath;
  fresh->machine = machine;
  fresh->snapshot = freshPath(drivePath, ".move-" + machine + "-");
  const std::string base = fs::path(fresh->snapshot).filename().string();
  // A snapshot holds an empty folder where a subvolume was made inside the home: each of those
  // is snapshot and sent after the home, so that none of their files is lost.
  std::vector<std::pair<std::string, uint64_t>> inner;
  if (auto homeId = subvolumeId(*h)) {
    auto subvolumes = readSubvolumes(*h);
    if (!subvolumes) return fail(subvolumes.error());
    auto nested = nestedIn(*subvolumes, *homeId);
    for (auto it = nested.rbegin(); it != nested.rend(); ++it) {
      auto rel = pathInside(*h, *homeId, *subvolumes, *it);
      if (!rel) return fail(rel.error());
      if (nestedName(base, *rel).size() > BtrfsNameMax) {
        return fail(
            errorf("{} can't be moved: the path of the subvolume {} inside it is too "
                   "long to carry",
                   *h, quote(*rel)));
      }
      inner.push_back({std::move(*rel), *it});
    }
  }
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
  auto undo = [&](Error err) -> Result<std::string> {
    (void)removeSnapshots(*t);
    (void)exports.take(id);
    return fail(std::move(err));
  };
  if (!inner.empty()) {
    auto homeFd = openDir(*h);
    if (!homeFd) return undo(homeFd.error());
    auto driveFd = openDir(drivePath);
    if (!driveFd) return undo(driveFd.error());
    for (const auto& [rel, source] : inner) {
      const std::string shown = joinPath(*h, rel);
      // The tenant may rename folders meanwhile: the path must still lead, within the home, to
      // the very subvolume listed.
      auto src = openBeneath(homeFd->get(), rel, shown);
      if (!src) return undo(src.error());
      auto got = subvolumeOf(src->get(), shown);
      if (!got || *got != source) {
        return undo(errorf("{} changed while its home was being copied; try again", shown));
      }
      std::string name = nestedName(base, rel);
      std::string path = joinPath(drivePath, name);
      if (auto st = snapshotInto(src->get(), driveFd->get(), name, true, shown); !st) {
        return undo(st.error());
      }
      t->nested.push_back({rel, source, path});
      std::vector<std::string> send{"btrfs", "send", "-q"};
      for (const auto& b : before) {
        if (b.rel == rel && b.source == source) {
          send.push_back("-p");
          send.push_back(b.snapshot);
        }
      }
      send.push_back(path);
      t->sends.push_back(std::move(send));
    }
  }
  args.push_back(t->snapshot);
  auto cmd = ChildProcess::start(Context::background(), args, {.pipeOutput = true});
  if (!cmd) return undo(cmd.error());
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
    if (!t.sends.empty()) {
      // The next subvolume's stream follows; the receive reads them one after another.
      auto next = ChildProcess::start(Context::background(), std::move(t.sends.front()),
                                      {.pipeOutput = true});
      t.sends.pop_front();
      if (!next) return fail(next.error());
      t.cmd = std::move(*next);
      return ExportChunk{std::move(c.data), false};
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
  // Forgotten only once the snapshots are gone, so that no sweep deletes them at the same time.
  auto st = removeSnapshots(t);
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
  // The home's stream makes one subvolume, and each nested one's one more named after it;
  // anything else in the folder was written outside them.
  std::string latest;
  std::vector<std::string> bases;  // of the nested entries: each must be the home's
  t.latestNested.clear();
  bool inside = true;
  for (auto& n : names) {
    if (!t.seen.insert(n).second) continue;
    if (!isSubvolumeRoot(joinPath(t.tmpDir, n))) {
      inside = false;
    } else if (auto nested = parseNestedName(n)) {
      bases.push_back(std::move(nested->first));
      t.latestNested.push_back({std::move(nested->second), n});
    } else if (latest.empty()) {
      latest = n;
    } else {
      inside = false;
    }
  }
  for (auto& base : bases) inside = inside && base == latest;
  if (!inside || latest.empty()) {
    t.latest.clear();
    t.latestNested.clear();
    return fail(Error("btrfs receive: the stream wrote outside the subvolume it carries"));
  }
  t.latest = latest;
  // Shallowest first: a path sorts before the paths under it.
  std::sort(t.latestNested.begin(), t.latestNested.end());
  return {};
}

namespace {

// Puts a writable snapshot of the received subvolume in place of the empty folder at rel in
// home, reached without following links.
Status placeNested(const std::string& home, const std::string& rel, const std::string& received) {
  const std::string shown = joinPath(home, rel);
  auto slash = rel.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto homeFd = openDir(home);
  if (!homeFd) return fail(homeFd.error());
  auto dirFd = openBeneath(homeFd->get(), dir, shown);
  if (!dirFd) return fail(dirFd.error());
  if (::unlinkat(dirFd->get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(sysError("rmdir", shown, errno));
  }
  auto src = openDir(received);
  if (!src) return fail(src.error());
  return snapshotInto(src->get(), dirFd->get(), leaf, false, shown);
}

}  // namespace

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
  // Each subvolume goes where its empty folder stands in the home; the home is whole or gone.
  for (const auto& [rel, entry] : t->latestNested) {
    if (auto st = placeNested(*h, rel, joinPath(t->tmpDir, entry)); !st) {
      (void)deleteHome(*h);
      return st;
    }
  }
  if (auto st = setQuota(*h, quotaMB); !st) return st;
  return {};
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
      // A subvolume's snapshot belongs to its home's snapshot.
      auto nested = parseNestedName(fs::path(path).filename().string());
      const std::string owner = nested ? joinPath(d.Path, nested->first) : path;
      if (exports.owns(owner) || imports.owns(owner)) continue;
      // A transfer removes its path before it forgets it: one that ended since the listing has
      // left nothing here.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (fs::path(path).filename().string().starts_with(".incoming-")) {
        cleanupIncoming(path);
      } else if (auto st = deleteHome(path); !st) {
        logf("transfer: removing leftover {}: {}", path, st.error());
        continue;
      }
      logf("transfer: removed leftover {}", path);
    }
  }
}

void Local::dropIdleTransfers(Duration idleFor) {
  std::lock_guard sweep(sweepMu);
  for (auto& t : exports.takeIdle(idleFor)) {
    t->cmd.reset();
    (void)removeSnapshots(*t);
    logf("transfer: removed abandoned {}", t->snapshot);
  }
  for (auto& t : imports.takeIdle(idleFor)) {
    t->feed.reset();
    t->cmd.reset();
    cleanupIncoming(t->tmpDir);
    logf("transfer: removed abandoned {}", t->tmpDir);
  }
}

}  // namespace qb
