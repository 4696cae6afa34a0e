#include "platform/time.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono;

class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setZone("IST-5:30");
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TimePoint at(int64_t unixSeconds, nanoseconds frac = {}) {
  return TimePoint(seconds(unixSeconds) + frac);
}

TEST_F(TimeTest, BothFormsInTheLocalZone) {
  struct Case {
    const char* zone;
    TimePoint t;
    TimeForm form;
    const char* text;
    TimePoint back;  // what the text reads back as
  };
  const Case cases[] = {
      {"UTC0", at(1700000000), TimeForm::Nano, "2023-11-14T22:13:20Z", at(1700000000)},
      {"IST-5:30", at(1700000000, 123456789ns), TimeForm::Nano,
       "2023-11-15T03:43:20.123456789+05:30", at(1700000000, 123456789ns)},
      {"IST-5:30", at(1700000000, 123456789ns), TimeForm::Micro, "2023-11-15T03:43:20.123456+05:30",
       at(1700000000, 123456us)},
      {"NST+3:30", at(0, 1ns), TimeForm::Nano, "1969-12-31T20:30:00.000000001-03:30", at(0, 1ns)},
      {"UTC0", at(-1, 500ms), TimeForm::Nano, "1969-12-31T23:59:59.5Z", at(-1, 500ms)},
      {"IST-5:30", TimePoint{}, TimeForm::Micro, "0001-01-01T00:00:00Z", TimePoint{}},
      {"IST-5:30", TimePoint{}, TimeForm::Nano, "1970-01-01T05:30:00+05:30", TimePoint{}},
  };
  for (const auto& c : cases) {
    setZone(c.zone);
    EXPECT_EQ(formatTime(c.t, c.form), c.text);
    auto back = parseTime(c.text, c.form);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.back) << c.text;
  }
}

TEST_F(TimeTest, ReadsOtherSpellingsAndRefusesJunkWithoutQuotingIt) {
  EXPECT_EQ(parseTime("2023-11-14t23:13:20.5+01:00", TimeForm::Nano).value(),
            at(1700000000, 500ms));
  EXPECT_EQ(parseTime("2023-11-14T22:13:20z", TimeForm::Micro).value(), at(1700000000));
  EXPECT_EQ(parseTime("2023-11-14T20:13:20.1234567891-02:00", TimeForm::Nano).value(),
            at(1700000000, 123456789ns));
  EXPECT_EQ(parseTime("0001-01-01T05:30:00+05:30", TimeForm::Micro).value(), TimePoint{});
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-02-29T22:13:20Z",
        "2023-11-14T22:13:20.Z", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20Zjunk",
        "2023-11-14T24:00:00Z", "2023-11-14T22:13:20+5:00"}) {
    auto t = parseTime(bad, TimeForm::Nano);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message(), "parsing time: not an RFC 3339 time") << bad;
  }
  for (const char* far : {"1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z", "0001-01-01T00:00:00Z"}) {
    auto t = parseTime(far, TimeForm::Nano);
    ASSERT_FALSE(t) << far;
    EXPECT_EQ(t.error().message(), "parsing time: out of range") << far;
  }
}

}  // namespace
}  // namespace qb
