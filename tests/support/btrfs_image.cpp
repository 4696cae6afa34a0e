#include "support/btrfs_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace qb::test {

namespace {

// Held while a loop device is taken or given back. Loop devices are one pool for the whole
// machine, and tests run side by side: this keeps two of them from picking the same free device.
class LoopDeviceLock {
 public:
  // Throws std::runtime_error (a failed test) when required and the lock cannot be had; else
  // goes on without it.
  explicit LoopDeviceLock(bool required) {
    auto path = std::filesystem::temp_directory_path() / "qbtest-loop-devices.lock";
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ < 0 && required) throw std::runtime_error("locking " + path.string() + " failed");
  }
  ~LoopDeviceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopDeviceLock(const LoopDeviceLock&) = delete;
  LoopDeviceLock& operator=(const LoopDeviceLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::string mustRun(const std::vector<std::string>& argv) {
  auto r = runCommand(Context::background(), Command{argv, true, std::nullopt});
  if (!r.status) {
    throw std::runtime_error(argv[0] + ": " + r.status.error().message() + ": " + r.output);
  }
  return r.output;
}

BtrfsImage::BtrfsImage(int sizeMB) : image_(dir_ / "image"), mount_(dir_ / "mnt") {
  std::filesystem::create_directory(mount_);
  mustRun({"truncate", "-s", std::to_string(sizeMB) + "M", image_.string()});
  mustRun({"mkfs.btrfs", "-q", image_.string()});
  // The loop device is set to detach itself when the file system is unmounted.
  LoopDeviceLock lock(true);
  mustRun({"mount", "-o", "loop", image_.string(), mount_.string()});
}

BtrfsImage::~BtrfsImage() {
  LoopDeviceLock lock(false);
  auto r = runCommand(Context::background(), Command{{"umount", mount_.string()}, true, {}});
  // Something still open inside: detach now so that removing the folder cannot reach into it.
  if (!r.status)
    runCommand(Context::background(), Command{{"umount", "-l", mount_.string()}, true, {}});
}

std::string quotaLimit(const std::string& path) {
  std::istringstream lines(mustRun({"btrfs", "qgroup", "show", "-F", "-r", "--raw", path}));
  std::string line, own, ownMax, groupMax;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string id, rfer, excl, max;
    if (!(f >> id >> rfer >> excl >> max)) continue;
    if (own.empty() && id.starts_with("0/")) {
      own = id.substr(2);
      ownMax = max;
    } else if (id == "1/" + own) {
      groupMax = max;
    }
  }
  return groupMax.empty() ? ownMax : groupMax;
}

}  // namespace qb::test
