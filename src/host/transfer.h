// Home transfers in flight: exports stream a read-only snapshot out of `btrfs send`, imports feed
// `btrfs receive` in a hidden incoming folder. They live in memory only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace qb {

struct transfer {
  // The running `btrfs send` or `btrfs receive`; killed and waited for when dropped.
  std::unique_ptr<ChildProcess> cmd;
  // Export: the end of the stream was read and the send waited for.
  bool drained = false;
  // Export: the read-only snapshot being sent.
  std::string snapshot;
  // Import: the incoming folder.
  std::string tmpDir;
  std::string drive;
  std::string machine;
  // Import: entries already found in the incoming folder, and the newest of them.
  std::set<std::string> seen;
  std::string latest;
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
  // Removes and returns the transfers that no call is driving now.
  std::vector<std::shared_ptr<transfer>> takeIdle();

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<transfer>> m;
};

// Deletes every subvolume in dir, then dir with whatever is left; failures are ignored.
void cleanupIncoming(const std::string& dir);

// Whether name is one a transfer gives its snapshot (".move-" M "-" H) or incoming folder
// (".incoming-" M "-" H), with M a container name of this system and H 8 hexadecimal digits.
bool transferPathName(std::string_view name);

}  // namespace qb
