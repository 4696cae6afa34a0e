#include "platform/idmap.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
    Fd readyR(ready[0]), readyW(ready[1]);
    if (::pipe2(hold, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
    Fd holdR(hold[0]), holdW(hold[1]);
    pid_ = ::fork();
    if (pid_ < 0) return fail(sysError("fork", "", errno));
    if (pid_ == 0) {
      // Only async-signal-safe calls here: the parent may have threads. The child keeps no
      // descriptor but its two pipe ends, so it holds none of the parent's sockets open and
      // its read below ends when the parent closes the other end.
      if (::dup2(readyW.get(), 1) < 0 || ::dup2(holdR.get(), 0) < 0) ::_exit(1);
      ::close_range(2, ~0U, 0);
      int err = ::unshare(CLONE_NEWUSER) == 0 ? 0 : errno;
      (void)!::write(1, &err, sizeof err);
      char c;
      (void)!::read(0, &c, 1);
      ::_exit(0);
    }
    hold_ = std::move(holdW);
    readyW.reset();
    int err = 0;
    ssize_t n;
    while ((n = ::read(readyR.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n != sizeof err) return fail(errorf("unshare: the child process ended"));
    if (err != 0) return fail(sysError("unshare(CLONE_NEWUSER)", "", err));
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
