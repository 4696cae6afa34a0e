// What this host offers to containers.
#pragma once

#include <string>
#include <string_view>

#include "host/node.h"
#include "platform/error.h"
#include "startup/sizes.h"

namespace qb {

// Total memory from meminfo (the path is for tests) and the CPUs this process may run on;
// fails when reserve leaves nothing usable.
Result<Capacity> DetectCapacity(Size reserve, const std::string& meminfo = "/proc/meminfo");

// The total memory in MB from a meminfo file.
Result<int64_t> readMemTotalMB(const std::string& meminfo);

// A signed decimal number as outside tools print it; otherwise
// "parsing %q: invalid syntax" or "parsing %q: value out of range".
Result<int64_t> parseInt64(std::string_view text);

}  // namespace qb
