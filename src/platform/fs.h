// Files and folders: one owner for a descriptor, one wording for failed system calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace qb {

// Owns a file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the one held (if any) and holds fd instead.
  void reset(int fd = -1);
  // Closes now and returns close's result (0, or -1 with errno set), so that a failed close
  // can be reported.
  int close();

 private:
  int fd_ = -1;
};

// The kind of a failed system call; its errno value is in code.
class SystemError : public ErrorDetail {
 public:
  explicit SystemError(int code) : code(code) {}
  int code;
};

// The system's text for an errno value, lower-cased as in "no such file or directory".
std::string errnoText(int code);

// "OP PATH: no such file or directory" (or "OP: ..." without a path), carrying SystemError.
Error sysError(std::string_view op, std::string_view path, int code);

// True when err is a failed system call that found no such file or folder.
bool notFound(const Error& err);

// The whole file.
Result<std::string> readFile(const std::string& path);

// Creates or truncates path and writes data; the file gets exactly mode, also when it existed
// with other bits or the umask would narrow them.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces path with a file holding data and mode, atomically: a temporary file beside it (path
// + ".tmp", overwritten if left from before) is written, flushed to disk and renamed over path,
// and the folder is flushed, so path holds the old or the new text even across a power loss.
Status replaceFile(const std::string& path, std::string_view data, mode_t mode);

// Creates path and its missing parents (like mkdir -p) with mode for the folders it creates,
// less the umask. An existing folder is fine; anything else there is "mkdir PATH: not a
// directory".
Status makeDirs(const std::string& path, mode_t mode);

}  // namespace qb
