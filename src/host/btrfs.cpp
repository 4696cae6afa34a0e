#include "host/btrfs.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "host/capacity.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qb {

namespace {

// Runs one btrfs command to its end; a failure reads "<what>: <process failure>: <output>".
Status btrfs(std::vector<std::string> args, std::string_view what, std::string* output = nullptr) {
  args.insert(args.begin(), "btrfs");
  auto r = runCommand(Context::background(), Command{std::move(args), true, std::nullopt});
  if (!r.status) {
    return fail(errorf("{}: {}: {}", what, r.status.error().message(), trimSpace(r.output)));
  }
  if (output) *output = std::move(r.output);
  return {};
}

Result<struct statfs> statFS(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    return fail(errorf("statfs {}: {}", path, std::strerror(errno)));
  }
  return st;
}

}  // namespace

std::string joinPath(const std::string& dir, const std::string& name) {
  auto p = (std::filesystem::path(dir) / name).lexically_normal().string();
  if (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p;
}

Status prepareDrive(const std::string& path) {
  if (auto r = makeDirs(path, 0700); !r) return r;
  auto st = statFS(path);
  if (!st) return fail(st.error());
  if ((static_cast<uint64_t>(st->f_type) & 0xFFFFFFFF) != btrfsMagic) {
    return fail(errorf("{} is not on a btrfs filesystem", path));
  }
  return btrfs({"quota", "enable", path}, fmt::format("turning on btrfs quotas for {}", path));
}

Result<int64_t> freeMB(const std::string& path) {
  auto st = statFS(path);
  if (!st) return fail(st.error());
  return static_cast<int64_t>(st->f_bavail) * static_cast<int64_t>(st->f_bsize) / 1048576;
}

Status createSubvolume(const std::string& path) {
  return btrfs({"subvolume", "create", path}, fmt::format("creating {}", path));
}

Status setQuota(const std::string& path, int64_t mb) {
  return btrfs({"qgroup", "limit", std::to_string(mb * 1048576), path},
               fmt::format("setting quota on {}", path));
}

Result<int64_t> usedMB(const std::string& path) {
  std::string out;
  if (auto r = btrfs({"qgroup", "show", "-f", "--raw", path},
                     fmt::format("reading usage of {}", path), &out);
      !r) {
    return fail(r.error());
  }
  return parseQgroupShow(out);
}

Result<int64_t> parseQgroupShow(std::string_view output) {
  std::istringstream lines{std::string(output)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, referenced;
    if (!(fields >> id >> referenced) || !id.starts_with("0/")) continue;
    auto bytes = parseInt64(referenced);
    if (!bytes) return fail(bytes.error());
    return *bytes >> 20;
  }
  return fail(Error("no quota group found"));
}

Status deleteSubvolume(const std::string& path) {
  return btrfs({"subvolume", "delete", path}, fmt::format("deleting {}", path));
}

}  // namespace qb
