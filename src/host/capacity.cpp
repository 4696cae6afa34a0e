/*
 * Measures the node's memory from a meminfo text and its CPUs from the scheduler affinity mask,
 * then subtracts the reserve; the first step to fail ends detection with its error.
 */
#include "host/capacity.h"

#include <sched.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "platform/fs.h"
#include "platform/text.h"

namespace qb {

Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus, so one leading plus is dropped here.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return fail(errorf("parsing {}: value out of range", quote(text)));
  }
  // Trailing characters are refused, and so is "+-5", which would otherwise pass as -5 once its
  // plus is gone.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (digits.size() != text.size() && digits.starts_with('-'))) {
    return fail(errorf("parsing {}: invalid syntax", quote(text)));
  }
  return v;
}

Result<int64_t> readMemTotalMB(const std::string& meminfo) {
  auto text = readFile(meminfo);
  if (!text) return fail(text.error());
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value) || key != "MemTotal:") continue;
    auto kib = parseInt64(value);
    if (!kib) return fail(kib.error());
    // Meminfo counts in KiB; the division rounds down, so 2047 gives 1.
    return *kib / 1024;
  }
  return fail(Error("MemTotal not found in /proc/meminfo"));
}

Result<Capacity> DetectCapacity(Size reserve, const std::string& meminfo) {
  auto memMB = readMemTotalMB(meminfo);
  if (!memMB) return fail(memMB.error());
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so CPUs excluded by its affinity aren't counted.
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return fail(errorf("reading the CPU affinity: {}", errnoText(errno)));
  }
  Capacity cap;
  cap.Total = Size{*memMB, static_cast<double>(CPU_COUNT(&set))};
  cap.Usable = Sub(cap.Total, reserve);
  // Running out of either memory or CPUs is enough to fail.
  if (cap.Usable.MemoryMB < 1 || cap.Usable.CPUs <= 0) {
    return fail(errorf("host_reserve ({}) leaves nothing on this node ({})", reserve, cap.Total));
  }
  return cap;
}

}  // namespace qb
