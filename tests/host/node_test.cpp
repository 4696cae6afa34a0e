/*
 * Checks the small pure helpers around a node: machine names, typed errors and RFC 3339 times.
 * They are mostly tables of input and expected result, run through one loop. Formatting depends on
 * the process's time zone, so the test that formats runs in ZoneTest, which fixes TZ and restores
 * it.
 */
#include "host/node.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace qb {
namespace {

using namespace std::chrono;

TEST(MachineName, PrefixByKindAndLowerCasedId) {
  struct Case {
    std::string id, kind, want;
  };
  // Only the exact kind "channel" gives c-; another case or an empty kind falls back to u-.
  // Lower-casing covers letters beyond ASCII: the last id ends in a capital sigma, which becomes
  // the ordinary small one even at the end of a word.
  const Case cases[] = {
      {"U0ABC", "user", "u-u0abc"},
      {"C0XYZ", "channel", "c-c0xyz"},
      {"C0XYZ", "Channel", "u-c0xyz"},
      {"X1", "", "u-x1"},
      {"ÄÖÜ\xCE\xA3", "user", "u-äöü\xCF\x83"},
  };
  for (const auto& c : cases) EXPECT_EQ(MachineName(c.id, c.kind), c.want) << c.id << c.kind;
}

TEST(MachineName, OursAndPlainNames) {
  struct Case {
    std::string name;
    bool ours, plain;
  };
  // ours looks at the prefix alone, so "u-a/b" passes it, while checkMachine also refuses what
  // could leave the drive's folder. A bare "u-" passes both.
  const Case cases[] = {
      {"u-abc", true, true},  {"c-abc", true, true},
      {"u-", true, true},     {"U-abc", false, false},
      {"x-1", false, false},  {"", false, false},
      {"u-a/b", true, false}, {"u-../../etc", true, false},
      {"c-..", true, false},  {std::string("u-a\0b", 5), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ours(c.name), c.ours) << c.name;
    auto st = checkMachine(c.name);
    EXPECT_EQ(st.has_value(), c.plain) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(), "unexpected machine name " + quote(c.name));
    }
  }
}

// as finds the typed error beneath the added text, and gives null for another type.
TEST(NodeErrors, KindAndNodeSurviveWrapping) {
  Error full = wrap(nodeFull("n2"), "starting u-a");
  EXPECT_EQ(full.message(), "starting u-a: node n2 is full");
  ASSERT_NE(as<NodeFullError>(full), nullptr);
  EXPECT_EQ(as<NodeFullError>(full)->Node, "n2");
  EXPECT_EQ(as<NodeOfflineError>(full), nullptr);

  Error offline = nodeOffline("n3");
  EXPECT_EQ(offline.message(), "node n3 is offline");
  ASSERT_NE(as<NodeOfflineError>(offline), nullptr);
  EXPECT_EQ(as<NodeOfflineError>(offline)->Node, "n3");
}

// Runs the body with TZ set to a fixed zone, restoring the previous one.
class ZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    // POSIX counts offsets westward, so -5:30 means +05:30. There is no daylight rule, and libc
    // takes the change up at tzset.
    setenv("TZ", "XST-5:30", 1);
    tzset();
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> old_;
};

Time at(int64_t unixSeconds, int64_t micros = 0) {
  return Time{seconds(unixSeconds) + microseconds(micros)};
}

TEST_F(ZoneTest, RFC3339InLocalZoneWithFraction) {
  struct Case {
    Time t;
    std::string text;
  };
  // Trailing zeros of the fraction are dropped: 123450 microseconds print as .12345, and none at
  // all print no dot. The default Time is written as year 1 in UTC, whatever the zone, and reads
  // back as itself.
  const Case cases[] = {
      {at(1700000000, 123450), "2023-11-15T03:43:20.12345+05:30"},
      {at(1700000000), "2023-11-15T03:43:20+05:30"},
      {at(0, 1), "1970-01-01T05:30:00.000001+05:30"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.text);
    auto back = parseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(RFC3339, ParsesOtherOffsetsAndRefusesJunk) {
  EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20Z").value(), at(1700000000));
  EXPECT_EQ(parseRFC3339("2023-11-14T23:13:20.5+01:00").value(), at(1700000000, 500000));
  // Digits past the microsecond are cut, not rounded: .123456789 gives 123456.
  EXPECT_EQ(parseRFC3339("2023-11-14T20:13:20.123456789-02:00").value(), at(1700000000, 123456));
  // In order: empty, no time, no zone, month 13, a dot without digits, and text after the zone.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace qb
