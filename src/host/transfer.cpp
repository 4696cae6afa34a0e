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
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"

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

}  // namespace

ImportFeed::ImportFeed(ChildProcess& cmd) : cmd_(cmd), thread_([this] { run(); }) {}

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
  auto cmd = ChildProcess::start(Context::background(), args, {.pipeOutput = true});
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
  if (t.drained) return ExportChunk{"", true};
  auto c = t.cmd->read(Context::background(), static_cast<size_t>(max));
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
    auto cmd = ChildProcess::start(Context::background(), {"btrfs", "receive", "-q", t.tmpDir},
                                   {.pipeInput = true});
    if (!cmd) return fail(cmd.error());
    t.cmd = std::move(*cmd);
    t.feed = std::make_unique<ImportFeed>(*t.cmd);
  }
  return t.feed->write(std::string(data));
}

Status Local::EndReceive(const Context&, const std::string& id) {
  auto got = imports.get(id);
  if (!got) return fail(got.error());
  auto& t = **got;
  if (!t.cmd) return fail(Error("nothing was received"));
  auto cmd = std::move(t.cmd);
  Status fed = t.feed->finish();
  t.feed.reset();
  if (!fed) return fed;
  cmd->closeInput();
  if (auto st = cmd->wait(Context::background()); !st) {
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
  for (auto& n : names) {
    if (t.seen.insert(n).second) t.latest = n;
  }
  return {};
}

Status Local::FinishImport(const Context&, const std::string& id, int64_t quotaMB) {
  auto t = imports.take(id);
  if (!t) return fail(errorf("no transfer {}", id));
  // A receive that was never ended is stopped before its folder goes.
  t->feed.reset();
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
  t->feed.reset();
  t->cmd.reset();
  cleanupIncoming(t->tmpDir);
  return {};
}

}  // namespace qb
