/*
 * Checks how the node's memory and CPU count are read and how the host's reserve is taken off
 * them. Made-up meminfo files fix the memory figure, while the CPU count comes from the machine
 * running the tests and is therefore compared with a count taken here. One last test reads the
 * real file.
 */
#include "host/capacity.h"

#include <sched.h>

#include <gtest/gtest.h>

#include "support/paths.h"

namespace qb {
namespace {

using test::TempDir;
using test::writeFile;

TEST(MemTotal, ReadFromMeminfo) {
  struct Case {
    std::string text;
    int64_t mb;
    std::string err;
  };
  // kB are divided by 1024: 16384000 gives 16000 and 2047 gives 1. A "MemTotal:" line without a
  // number is skipped, so the next one counts, but a space before the colon keeps the line from
  // matching at all.
  const Case cases[] = {
      {"MemTotal:       16384000 kB\nMemFree: 1 kB\n", 16000, ""},
      // Not a whole MB: rounded down.
      {"MemTotal: 2047 kB\n", 1, ""},
      {"MemTotal: 1023 kB\n", 0, ""},
      {"MemFree: 5 kB\nMemTotal:\nMemTotal: 4096 kB\n", 4, ""},
      {"MemFree: 1 kB\nSwapTotal: 99 kB\n", 0, "MemTotal not found in /proc/meminfo"},
      {"MemTotal : 4096 kB\n", 0, "MemTotal not found in /proc/meminfo"},
      {"MemTotal: 12x kB\n", 0, "parsing \"12x\": invalid syntax"},
      {"MemTotal: 99999999999999999999 kB\n", 0,
       "parsing \"99999999999999999999\": value out of range"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    writeFile(dir / "meminfo", c.text);
    auto mb = readMemTotalMB(dir / "meminfo");
    if (c.err.empty()) {
      ASSERT_TRUE(mb) << c.text << mb.error().message();
      EXPECT_EQ(*mb, c.mb) << c.text;
    } else {
      ASSERT_FALSE(mb) << c.text;
      EXPECT_EQ(mb.error().message(), c.err);
    }
  }
  auto missing = readMemTotalMB(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "none").string() + ": no such file or directory");
}

// Counts the CPUs this process may run on, which can be fewer than the machine has, for instance
// in a restricted container.
double affinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

TEST(DetectCapacity, UsableIsTotalMinusReserve) {
  TempDir dir;
  // 8388608 / 1024 = 8192 MB, and less the reserve of 1024 leaves 7168.
  writeFile(dir / "meminfo", "MemTotal: 8388608 kB\n");
  auto cap = DetectCapacity(Size{1024, 0.5}, dir / "meminfo");
  ASSERT_TRUE(cap) << cap.error().message();
  EXPECT_EQ(cap->Total, (Size{8192, affinityCPUs()}));
  EXPECT_EQ(cap->Usable, (Size{7168, affinityCPUs() - 0.5}));
}

TEST(DetectCapacity, ReserveThatLeavesNothingFails) {
  TempDir dir;
  writeFile(dir / "meminfo", "MemTotal: 8388608 kB\n");
  const double cpus = affinityCPUs();
  const Size total{8192, cpus};
  // Using up either memory or CPU is enough to fail, and so is reserving more than there is. The
  // check after the loop shows that 1 MB and 0.01 CPU left over are accepted.
  for (Size reserve : {Size{8192, 0}, Size{0, cpus}, Size{9000, cpus + 1}}) {
    auto cap = DetectCapacity(reserve, dir / "meminfo");
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().message(),
              fmt::format("host_reserve ({}) leaves nothing on this node ({})", reserve, total));
  }
  EXPECT_TRUE(DetectCapacity(Size{8191, cpus - 0.01}, dir / "meminfo"));
}

TEST(DetectCapacity, ReadsTheRealMeminfo) {
  auto cap = DetectCapacity(Size{0, 0});
  ASSERT_TRUE(cap) << cap.error().message();
  EXPECT_GT(cap->Total.MemoryMB, 0);
  EXPECT_EQ(cap->Total.CPUs, affinityCPUs());
}

}  // namespace
}  // namespace qb
