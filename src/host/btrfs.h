// Home folders as btrfs subvolumes with quotas, through the btrfs tool and statfs. None of these
// is bound to a caller's context: each command runs to its end.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

namespace qb {

// The file-system type statfs reports for btrfs.
inline constexpr uint32_t kBtrfsMagic = 0x9123683E;

// Creates the folder (mode 0700) if needed and turns quotas on; fails unless it is on btrfs.
Status prepareDrive(const std::string& path);
// Space free to unprivileged users.
Result<int64_t> freeMB(const std::string& path);
Status createSubvolume(const std::string& path);
// Limits the home's group (see homeGroup), making it first if needed, and lifts any limit left
// on the home's own level-0 group.
Status setQuota(const std::string& path, int64_t mb);
// The referenced size of the home's group, or of its level-0 group while it has none.
Result<int64_t> usedMB(const std::string& path);
// From `btrfs qgroup show -F`: the first level-0 group, or the level-1 group of the same id.
Result<int64_t> parseQgroupShow(std::string_view output);
Status deleteSubvolume(const std::string& path);

// A quota group id as the kernel packs it: the level in the top 16 bits.
constexpr uint64_t qgroupId(uint64_t level, uint64_t id) {
  return level << 48 | id;
}
// Everything under a home counts against one level-1 group, 1/N for the home's subvolume N:
// the home's own level-0 group and those of the subvolumes made inside it are its members.
constexpr uint64_t homeGroup(uint64_t subvolume) {
  return qgroupId(1, subvolume);
}

// The longest name of a folder entry.
inline constexpr size_t BtrfsNameMax = 255;

// The folder, opened for reading.
Result<Fd> openDir(const std::string& path);
// The id of the subvolume whose root path is; fails when path is not the root of one.
Result<uint64_t> subvolumeId(const std::string& path);
// The id of the subvolume whose root fd is (path names it in messages).
Result<uint64_t> subvolumeOf(int fd, const std::string& path);
// The folder rel inside dir, reached without leaving dir and without following any symbolic
// link on the way, so that a tenant's links cannot point it elsewhere (shown names it).
Result<Fd> openBeneath(int dir, const std::string& rel, const std::string& shown);
// A snapshot of the subvolume whose root source is, as name in the folder dir.
Status snapshotInto(int source, int dir, const std::string& name, bool readOnly,
                    const std::string& shown);

// One read of a file system's quota tree (path is anywhere on it).
struct QuotaTable {
  struct Group {
    int64_t referenced = 0;
    // Max referenced bytes; 0 when none.
    uint64_t limit = 0;
  };
  std::map<uint64_t, Group> groups;
  // (member, group) pairs.
  std::set<std::pair<uint64_t, uint64_t>> relations;
};
Result<QuotaTable> readQuotas(const std::string& path);

// Where a subvolume sits: in the folder (inode number) dir of subvolume parent, as name.
struct SubvolumeRef {
  uint64_t parent = 0;
  uint64_t dir = 0;
  std::string name;
};
// One read of a file system's subvolumes (path is anywhere on it), by id.
Result<std::map<uint64_t, SubvolumeRef>> readSubvolumes(const std::string& path);
// The subvolumes inside home at any depth, deepest first.
std::vector<uint64_t> nestedIn(const std::map<uint64_t, SubvolumeRef>& subvolumes, uint64_t home);
// The path of subvolume id relative to the subvolume home holding it (home is its path).
Result<std::string> pathInside(const std::string& home, uint64_t homeId,
                               const std::map<uint64_t, SubvolumeRef>& subvolumes, uint64_t id);

// Deletes a home: lifts its limits, deletes the subvolumes inside it deepest first, then the
// home, then its group.
Status deleteHome(const std::string& path);

// Puts every subvolume inside each home (a subvolume directly in a drive folder, named by
// `ours`) into the home's group, when the home has one. adopt also makes the group of a home
// without one and moves a limit left on the home's level-0 group onto it. Returns what failed
// last; the rest is still done.
Status groupNested(const std::vector<std::string>& drives, bool adopt);

// dir/name with duplicate and trailing separators removed.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace qb
