// Home transfers in flight: exports stream a read-only snapshot out of `btrfs send`, imports feed
// `btrfs receive` in a hidden incoming folder. They live in memory only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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
  // A fresh id of 16 hexadecimal digits.
  std::string add(std::shared_ptr<transfer> t);
  // "no transfer %s" when absent.
  Result<std::shared_ptr<transfer>> get(const std::string& id);
  // Removes and returns it; nullptr when absent.
  std::shared_ptr<transfer> take(const std::string& id);

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<transfer>> m;
};

// Deletes every subvolume in dir, then dir with whatever is left; failures are ignored.
void cleanupIncoming(const std::string& dir);

}  // namespace qb
