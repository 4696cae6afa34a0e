/*
 * Reads and writes whole files and makes folders with plain POSIX calls, reporting a failure as an
 * Error that carries the errno value. writeFile and replaceFile share create and writeAll;
 * replaceFile adds the flushes and the rename, whose order matters. Descriptors live in Fd, so
 * early returns close them, while the writers close by hand to see the result.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qb {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  // fd_ becomes -1 before the call, so the destructor does not close the number again, even after
  // a failed close; by then it may belong to another open file.
  return ::close(std::exchange(fd_, -1));
}

std::string errnoText(int code) {
  std::string text = std::strerror(code);
  // The cast is needed because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error sysError(std::string_view op, std::string_view path, int code) {
  std::string message = path.empty() ? fmt::format("{}: {}", op, errnoText(code))
                                     : fmt::format("{} {}: {}", op, path, errnoText(code));
  return Error(std::move(message), std::make_shared<SystemError>(code));
}

bool notFound(const Error& err) {
  auto* e = as<SystemError>(err);
  return e != nullptr && e->code == ENOENT;
}

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted call wrote nothing, so the same bytes are tried again. A short write moves
    // the view on: 60 of 100 bytes written leaves 40 for the next round.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Opens path for writing from its start with exactly mode; the descriptor is returned open.
Result<Fd> create(const std::string& path, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(sysError("open", path, errno));
  // An existing file keeps its bits on truncation, and the umask may narrow new ones.
  if (::fchmod(fd.get(), mode) != 0) return fail(sysError("chmod", path, errno));
  return fd;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path, errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", path, errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = create(path, mode);
  if (!fd) return fail(fd.error());
  if (auto st = writeAll(fd->get(), data, path); !st) return st;
  if (fd->close() != 0) return fail(sysError("close", path, errno));
  return {};
}

Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  auto fd = create(tmp, mode);
  if (!fd) return fail(fd.error());
  if (auto st = writeAll(fd->get(), data, tmp); !st) return st;
  // The contents must be on disk before the rename; otherwise a power loss could leave the new
  // name pointing at an incomplete file.
  if (::fsync(fd->get()) != 0) return fail(sysError("sync", tmp, errno));
  if (fd->close() != 0) return fail(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(sysError("rename", tmp + " " + path, errno));
  auto parent = std::filesystem::path(path).parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return fail(sysError("open", dir, errno));
  // The rename is a change to the folder and needs its own flush. A failure from here on is
  // reported although path already holds the new text.
  if (::fsync(dirFd.get()) != 0) return fail(sysError("sync", dir, errno));
  return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  auto parent = std::filesystem::path(path).parent_path().string();
  // The parent of "/" is "/" itself, and a bare name has an empty one; both end the recursion.
  if (!parent.empty() && parent != path) {
    if (auto st = makeDirs(parent, mode); !st) return st;
  }
  // The folder may have appeared since the stat, made by another process or by the recursion: for
  // "a/b/" the parent is "a/b".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return fail(sysError("mkdir", path, errno));
  return {};
}

}  // namespace qb
