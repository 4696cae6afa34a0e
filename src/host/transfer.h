// Home transfers in flight: exports stream a read-only snapshot out of `btrfs send`, imports feed
// `btrfs receive` in a hidden incoming folder. They live in memory only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/process.h"

namespace qb {

// Hands chunks from one thread to another in order, holding at most capacity at a time.
template <class T>
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false once the queue is closed or ctx has ended.
  bool put(const Context& ctx, T v) {
    std::unique_lock l(mu_);
    if (!ctx.wait(l, cv_, [&] { return closed_ || items_.size() < capacity_; }) || closed_) {
      return false;
    }
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // The oldest chunk; none once the queue is closed and empty, or when ctx has ended.
  std::optional<T> take(const Context& ctx) {
    std::unique_lock l(mu_);
    if (!ctx.wait(l, cv_, [&] { return closed_ || !items_.empty(); }) || items_.empty()) {
      return std::nullopt;
    }
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Puts fail from now on; takes still get what is queued.
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Feeds a receive's input from a thread of its own: a write returns once its data is queued,
// while the chunk before it still goes into the pipe. A failed write is reported by the next
// write and by finish, never dropped.
class ImportFeed {
 public:
  // Stops, as if failed, when stop ends.
  ImportFeed(ChildProcess& cmd, const Context& stop);
  // Abandons what is queued and joins the thread; the process's owner then kills it.
  ~ImportFeed();
  ImportFeed(const ImportFeed&) = delete;
  ImportFeed& operator=(const ImportFeed&) = delete;

  // Queues data behind the earlier chunks, waiting while the queue is full.
  Status write(std::string data);
  // Returns once everything queued was written; the first failure as "btrfs receive: %v: %s".
  Status finish();

 private:
  void run();
  Status failure();

  ChildProcess& cmd_;
  const Context life_;
  // One chunk waits while another is written.
  ChunkQueue<std::string> queue_{1};
  std::mutex mu_;
  std::optional<Error> failed_;
  std::thread thread_;
};

struct transfer {
  // Held by each call while it uses cmd or feed, so that no call tears them down under another
  // (the master sends a transfer's chunk calls ahead, and may close it while they still run).
  std::mutex use;
  // Ended by the call that closes or aborts the transfer first, so that a read or write stuck on
  // the pipe lets go of use at once.
  const Context stop = Context::background().withCancel();
  // The stream was closed or aborted: cmd and feed are gone for good.
  bool ended = false;
  // The running `btrfs send` or `btrfs receive`; killed and waited for when dropped.
  std::unique_ptr<ChildProcess> cmd;
  // Import: writes into cmd; declared after it, so that it stops first.
  std::unique_ptr<ImportFeed> feed;
  // Export: the end of the stream was read and the send waited for.
  bool drained = false;
  // Export: the read-only snapshot being sent.
  std::string snapshot;
  // Export: read-only snapshots of the subvolumes inside the home, sent after it, shallowest
  // first: the path inside the home, the subvolume's id, the snapshot. Fixed once ExportHome
  // has returned.
  struct Nested {
    std::string rel;
    uint64_t source = 0;
    std::string snapshot;
  };
  std::vector<Nested> nested;
  // Export: the sends still to run once cmd has ended; their streams follow its stream.
  std::deque<std::vector<std::string>> sends;
  // Import: the incoming folder.
  std::string tmpDir;
  std::string drive;
  std::string machine;
  // Import: entries already found in the incoming folder, the newest home among them, and the
  // subvolumes received with it (the path inside the home, the entry).
  std::set<std::string> seen;
  std::string latest;
  std::vector<std::pair<std::string, std::string>> latestNested;
  // When the last call let go of it (or it was made); under the table's lock.
  std::chrono::steady_clock::time_point lastUsed = std::chrono::steady_clock::now();
};

class transfers {
 public:
  // One call's hold on a transfer. It is let go under the table's lock, so that takeIdle, which
  // takes only transfers no call holds, sees everything the last call did to one.
  class ref {
   public:
    ref(transfers& table, std::shared_ptr<transfer> t) : table_(&table), t_(std::move(t)) {}
    ref(ref&&) noexcept = default;
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref& operator=(ref&&) = delete;
    ~ref();
    transfer& operator*() const { return *t_; }
    transfer* operator->() const { return t_.get(); }

   private:
    transfers* table_;
    std::shared_ptr<transfer> t_;
  };

  // A fresh id of 16 hexadecimal digits.
  std::string add(std::shared_ptr<transfer> t);
  // "no transfer %s" when absent.
  Result<ref> get(const std::string& id);
  // Removes and returns it; nullptr when absent.
  std::shared_ptr<transfer> take(const std::string& id);
  // True when a transfer in the table has path as its snapshot or incoming folder. A transfer is
  // added before its path is made on disk, so a path found on disk and not owned is a leftover.
  bool owns(const std::string& path);
  // Removes and returns the transfers that no call is driving now and none has used for at
  // least idleFor.
  std::vector<std::shared_ptr<transfer>> takeIdle(Duration idleFor = Duration::zero());

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<transfer>> m;
};

// Deletes every subvolume in dir, then dir with whatever is left; failures are ignored.
void cleanupIncoming(const std::string& dir);

// Whether name is one a transfer gives its snapshot (".move-" M "-" H) or incoming folder
// (".incoming-" M "-" H), with M a container name of this system and H 8 hexadecimal digits,
// or the snapshot of a subvolume inside a home (nestedName).
bool transferPathName(std::string_view name);

// The snapshot of the subvolume at rel inside a home whose snapshot is named base: base "."
// and rel in hexadecimal digits.
std::string nestedName(std::string_view base, std::string_view rel);
// For a nestedName: base and rel; nothing for any other name or a rel that could leave the
// home (absolute, "..", "." or empty parts).
std::optional<std::pair<std::string, std::string>> parseNestedName(std::string_view name);

}  // namespace qb
