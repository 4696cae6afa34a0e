/*
 * Checks the helpers for sizes, storage amounts and durations through tables of inputs and
 * expected results. They cover text output, parsing and arithmetic, with most rows placed at a
 * rounding step, a change of unit or the end of a number's range. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "startup/sizes.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

// Memory is shown in GB only for a whole, non-zero multiple of 1024 MB, so 1536 stays in MB. "CPU"
// is singular for exactly 1, and tiny fractions are written out without an exponent.
TEST(Size, TextForm) {
  struct Case {
    Size s;
    const char* want;
  } cases[] = {
      {{2048, 1}, "2 GB RAM, 1 CPU"},
      {{1536, 0.5}, "1536 MB RAM, 0.5 CPUs"},
      {{8192, 4}, "8 GB RAM, 4 CPUs"},
      {{1025, 2}, "1025 MB RAM, 2 CPUs"},
      {{0, 0}, "0 MB RAM, 0 CPUs"},
      {{256, 0.25}, "256 MB RAM, 0.25 CPUs"},
      {{512, 0.0000001}, "512 MB RAM, 0.0000001 CPUs"},
      {{3072, 1.5}, "3 GB RAM, 1.5 CPUs"},
  };
  for (auto& c : cases) EXPECT_EQ(String(c.s), c.want);
  EXPECT_EQ(fmt::format("{}", MinContainer), "256 MB RAM, 0.25 CPUs");
}

TEST(Size, Arithmetic) {
  EXPECT_EQ(Add({2048, 1}, {512, 0.5}), (Size{2560, 1.5}));
  EXPECT_EQ(Sub({2048, 1}, {512, 0.25}), (Size{1536, 0.75}));
  // Sub doesn't stop at zero: a shortfall comes out negative.
  EXPECT_EQ(Sub({0, 0}, {512, 1}), (Size{-512, -1}));
}

// The slack absorbs floating-point noise: 0.1 + 0.2 is slightly more than 0.3 and still fits,
// while an excess of 0.00001 CPUs doesn't. Memory is compared exactly, so one MB too many is
// refused.
TEST(Size, FitsWithCpuSlackOnly) {
  struct Case {
    Size s, in;
    bool want;
  } cases[] = {
      {{4096, 4.0000000005}, {4096, 4}, true}, {{4096, 4.00001}, {4096, 4}, false},
      {{4097, 4}, {4096, 4}, false},           {{4096, 4}, {4096, 4}, true},
      {{1024, 0.1 + 0.2}, {1024, 0.3}, true},  {{0, 0}, {0, 0}, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Fits(c.s, c.in), c.want) << String(c.s) << " in " << String(c.in);
  }
  EXPECT_EQ(MinContainer, (Size{256, 0.25}));
  EXPECT_EQ(MinStorageMB, 512);
}

// The unit is chosen before rounding to one decimal: 1048575 MB is just under 1 TB, so it is shown
// in GB and rounds up to 1024. Negative amounts stay in MB whatever their size.
TEST(StorageAmount, TextForm) {
  struct Case {
    int64_t mb;
    const char* want;
  } cases[] = {
      {1023, "1023 MB"}, {1024, "1 GB"},       {1075, "1 GB"},      {1100, "1.1 GB"},
      {1536, "1.5 GB"},  {1048575, "1024 GB"}, {1048576, "1 TB"},   {1572864, "1.5 TB"},
      {-5, "-5 MB"},     {0, "0 MB"},          {-2048, "-2048 MB"}, {512, "512 MB"},
      {1126, "1.1 GB"},  {1280, "1.3 GB"},  // exactly 1.25 GB: the half goes away from zero
  };
  for (auto& c : cases) EXPECT_EQ(formatMB(c.mb), c.want) << c.mb;
}

// Case and spaces don't matter, even inside the unit, and G, GB and GiB are all 1024 MB. Fractions
// of a MB are rounded: 1.0005 gives 1 and 1.5 gives 2.
TEST(StorageAmount, Parses) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"5G", 5120},    {" 5 G ", 5120},   {"5 g b", 5120},    {"500M", 500},     {"500mb", 500},
      {"500MiB", 500}, {"1.5T", 1572864}, {"1.5tb", 1572864}, {"2TiB", 2097152}, {"0G", 0},
      {"0.5g", 512},   {"1.0005m", 1},    {"1.5m", 2},        {"2GiB", 2048},    {"10Gb", 10240},
  };
  for (auto& c : cases) {
    auto r = parseSizeMB(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(StorageAmount, RefusesWithTheCallersText) {
  for (const char* in :
       {"+5G", "-5G", "5", "", "G", "5X", "5.G", ".5G", "1e3G", "99999999999999999999999T"}) {
    auto r = parseSizeMB(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().message(), fmt::format("\"{}\" isn't a size like 5G or 500M", in));
  }
  // The message quotes the input as it was given, with its spaces, not a trimmed form.
  EXPECT_EQ(parseSizeMB(" -1 G ").error().message(), "\" -1 G \" isn't a size like 5G or 500M");
}

// Takes the number and the unit apart, and caps a result too large for int64_t at its maximum
// instead of overflowing.
TEST(StorageAmount, ToMB) {
  EXPECT_EQ(toMB("1.5", "t"), 1572864);
  EXPECT_EQ(toMB("0.5", "gib"), 512);
  EXPECT_EQ(toMB("1.0005", "m"), 1);
  EXPECT_EQ(toMB("2.5", "mb"), 3);
  EXPECT_EQ(toMB("1", "tb"), 1048576);
  EXPECT_EQ(toMB("99999999999999999999", "t"), std::numeric_limits<int64_t>::max());
  // Too small for a double is 0, not out of range.
  std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(toMB(tiny, "t"), 0);
  // 1 followed by 400 zeros is beyond the range of a double, which ends near 1.8e308, and gets the
  // same cap.
  EXPECT_EQ(toMB("1" + std::string(400, '0'), "m"), std::numeric_limits<int64_t>::max());
  auto r = parseSizeMB(tiny + "G");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 0);
}

// The duration is rounded to whole minutes first and split afterwards, so 23h59m30s becomes 1d,
// not 24h. Parts that are zero are left out, and negative durations give 0m.
TEST(Human, ShortDurationText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {90min, "1h30m"},     {2h, "2h"},
      {36h, "1d12h"},       {48h, "2d"},
      {24h + 5min, "1d5m"}, {45min, "45m"},
      {30s, "1m"},          {29s, "0m"},
      {-5h, "0m"},          {-1ns, "0m"},
      {24h, "1d"},          {23h + 59min + 30s, "1d"},
      {0s, "0m"},           {25h + 1min, "1d1h1m"},
      {89s, "1m"},          {90s, "2m"},
  };
  for (auto& c : cases) EXPECT_EQ(human(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace qb
