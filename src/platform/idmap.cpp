#include "platform/idmap.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "platform/fs.h"

namespace qb {

namespace {

// A child process in a user namespace of its own, with a mapping, held open by fd; the child
// ends and is reaped when this goes.
class UserNamespace {
 public:
  ~UserNamespace() {
    hold_.reset();
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  Status make() {
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
    Fd holdR(hold[0]), holdW(hold[1]);
    // clone, not fork and unshare: unshare refuses a process with threads, and a sanitizer's
    // runtime starts one in every forked child.
    long pid = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid < 0) return fail(sysError("clone(CLONE_NEWUSER)", "", errno));
    if (pid == 0) {
      // A copy of this thread alone: raw system calls only, so nothing of a library runs here.
      // It keeps no descriptor but its pipe end, and ends when the parent closes the other.
      const int keep = holdR.get();
      if (keep > 0) ::syscall(SYS_close_range, 0, keep - 1, 0);
      ::syscall(SYS_close_range, keep + 1, ~0U, 0);
      char c;
      ::syscall(SYS_read, keep, &c, 1);
      ::syscall(SYS_exit_group, 0);
    }
    pid_ = static_cast<pid_t>(pid);
    hold_ = std::move(holdW);
    // Any range serves: the namespace lives only for the check.
    constexpr std::string_view kMap = "0 2147418112 65536\n";
    for (const char* map : {"uid_map", "gid_map"}) {
      auto path = fmt::format("/proc/{}/{}", pid_, map);
      Fd f(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      if (!f) return fail(sysError("open", path, errno));
      if (::write(f.get(), kMap.data(), kMap.size()) != static_cast<ssize_t>(kMap.size())) {
        return fail(sysError("write", path, errno));
      }
    }
    auto ns = fmt::format("/proc/{}/ns/user", pid_);
    fd_.reset(::open(ns.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return fail(sysError("open", ns, errno));
    return {};
  }

  int fd() const { return fd_.get(); }

 private:
  pid_t pid_ = -1;
  Fd hold_;
  Fd fd_;
};

}  // namespace

Status checkIdmap(const std::string& path) {
  auto refused = [&](const Error& why) {
    return fail(errorf(
        "{} can't be bound into a container with its owners kept ({}): quaybox runs every "
        "container in a user namespace of its own with idmapped binds, which needs Linux 5.15 or "
        "newer with user namespaces enabled and a file system that supports idmapped mounts",
        path, why.message()));
  };
  UserNamespace userns;
  if (auto st = userns.make(); !st) return refused(st.error());
  Fd tree(::open_tree(AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  if (!tree) return refused(sysError("open_tree", "", errno));
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_IDMAP;
  attr.userns_fd = static_cast<uint64_t>(userns.fd());
  if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) {
    return refused(sysError("mount_setattr", "", errno));
  }
  // The clone is detached: closing it unmounts it.
  return {};
}

}  // namespace qb
