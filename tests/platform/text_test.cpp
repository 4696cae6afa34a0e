#include <gtest/gtest.h>

#include "platform/duration.h"
#include "platform/log.h"
#include "platform/text.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

TEST(Duration, FormatsAsPrinted) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {2min, "2m0s"},
      {30s, "30s"},
      {90min, "1h30m0s"},
      {1500ms, "1.5s"},
      {1500us, "1.5ms"},
      {2us, "2\xC2\xB5s"},
      {5ns, "5ns"},
      {-90s, "-1m30s"},
      {6h, "6h0m0s"},
      {100h + 1ns, "100h0m0.000000001s"},
  };
  for (auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, ParsesTheUnitsAndRefusesTheRest) {
  struct Case {
    const char* in;
    Duration want;
  } ok[] = {{"6h", 6h},          {"90m", 90min}, {"1h30m", 90min}, {"1.5s", 1500ms},
            {"0", 0s},           {"-2m", -2min}, {"+3ms", 3ms},    {"1us", 1us},
            {"1\xC2\xB5s", 1us}, {".5h", 30min}, {"10ns", 10ns},   {"1h0.5m", 3630s}};
  for (auto& c : ok) {
    auto r = parseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_EQ(parseDuration("").error().message(), "time: invalid duration \"\"");
  EXPECT_EQ(parseDuration("5").error().message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(parseDuration("5d").error().message(), "time: unknown unit \"d\" in duration \"5d\"");
  EXPECT_FALSE(parseDuration("h").has_value());
  EXPECT_FALSE(parseDuration("1.s.").has_value());
  EXPECT_FALSE(parseDuration("9999999999h").has_value());
}

TEST(Text, QuoteEscapesLikeGo) {
  EXPECT_EQ(quote("master"), "\"master\"");
  EXPECT_EQ(quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quote(std::string("x\0y", 3)), "\"x\\x00y\"");
  EXPECT_EQ(quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(trimSpace("  a b \n"), "a b");
}

TEST(Log, LinesCarryTheLocalTimePrefix) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900, tm.tm_mon = 11, tm.tm_mday = 15;
  tm.tm_hour = 10, tm.tm_min = 4, tm.tm_sec = 5, tm.tm_isdst = -1;
  EXPECT_EQ(logPrefix(std::mktime(&tm)), "2026/12/15 10:04:05 ");

  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  logf("node {}: {}", "a", 1);
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 20 + std::string("node a: 1").size());
  EXPECT_EQ(lines[0].substr(20), "node a: 1");
  EXPECT_EQ(lines[0][4], '/');
}

}  // namespace
}  // namespace qb
