// Home folders as btrfs subvolumes with quotas, through the btrfs tool and statfs. None of these
// is bound to a caller's context: each command runs to its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qb {

// The file-system type statfs reports for btrfs.
inline constexpr uint32_t kBtrfsMagic = 0x9123683E;

// Creates the folder (mode 0700) if needed and turns quotas on; fails unless it is on btrfs.
Status prepareDrive(const std::string& path);
// Space free to unprivileged users.
Result<int64_t> freeMB(const std::string& path);
Status createSubvolume(const std::string& path);
Status setQuota(const std::string& path, int64_t mb);
// The referenced size of the subvolume's level-0 quota group.
Result<int64_t> usedMB(const std::string& path);
Result<int64_t> parseQgroupShow(std::string_view output);
Status deleteSubvolume(const std::string& path);

// dir/name with duplicate and trailing separators removed.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace qb
