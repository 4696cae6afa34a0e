// A real btrfs file system for a test: an image file, formatted and loop-mounted on a fresh
// folder; unmounted, detached and deleted by the destructor.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.h"

namespace qb::test {

class BtrfsImage {
 public:
  // Throws std::runtime_error (a failed test) when the file system cannot be made.
  explicit BtrfsImage(int sizeMB = 128);
  ~BtrfsImage();
  BtrfsImage(const BtrfsImage&) = delete;
  BtrfsImage& operator=(const BtrfsImage&) = delete;

  // The mounted file system's root.
  const std::filesystem::path& path() const { return mount_; }
  std::filesystem::path operator/(const std::string& name) const { return mount_ / name; }

 private:
  TempDir dir_;
  std::filesystem::path image_;
  std::filesystem::path mount_;
};

// Runs a command for a test (argv, no shell) and returns its combined output; throws
// std::runtime_error with the output when it fails.
std::string mustRun(const std::vector<std::string>& argv);

// The "Max referenced" limit of the home's group (the level-1 group numbered as the subvolume),
// or of the subvolume's own group while there is none, in bytes ("" when neither exists).
std::string quotaLimit(const std::string& path);

}  // namespace qb::test
