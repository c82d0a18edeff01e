#include "torvy/base/cron/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace torvy::base {
namespace {

using ::testing::HasSubstr;
using TimePoint = CronExpression::TimePoint;

class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Local (here UTC) time from "YYYY-MM-DD HH:MM:SS".
  static TimePoint At(const std::string& text) {
    std::tm tm{};
    strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }

  static std::string Format(TimePoint point) {
    std::time_t t = std::chrono::system_clock::to_time_t(point);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
  }

  std::optional<std::string> saved_tz_;
};

TEST_F(CronTest, NextTimeFollowsEveryField) {
  struct Case {
    std::string expression;
    std::string after;
    std::string next;
  };
  // 2024-01-01 is a Monday.
  const Case cases[] = {
      {"* * * * * *", "2024-01-01 00:00:00", "2024-01-01 00:00:01"},
      {"0 */5 * * * *", "2024-01-01 00:03:10", "2024-01-01 00:05:00"},
      {"0 */5 * * * *", "2024-01-01 00:05:00", "2024-01-01 00:10:00"},
      {"30 15 10 * * *", "2024-01-01 10:15:30", "2024-01-02 10:15:30"},
      {"0 0 0 1 * *", "2024-01-15 12:00:00", "2024-02-01 00:00:00"},
      {"0 0 12 * * MON-FRI", "2024-01-05 13:00:00", "2024-01-08 12:00:00"},
      {"0 0 12 * * sat,sun", "2024-01-01 00:00:00", "2024-01-06 12:00:00"},
      {"0 0 0 * JUN ?", "2024-01-01 00:00:00", "2024-06-01 00:00:00"},
      {"0 0 0 29 2 *", "2024-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 0 31 DEC *", "2024-12-31 00:00:00", "2025-12-31 00:00:00"},
      {"10-20/5 0 0 * * *", "2024-01-01 00:00:11", "2024-01-01 00:00:15"},
      {"5/20 0 0 * * *", "2024-01-01 00:00:26", "2024-01-01 00:00:45"},
      {"0 0 0 1,15 * *", "2024-01-02 00:00:00", "2024-01-15 00:00:00"},
      // Both day fields must hold: the 13th that is a Friday.
      {"0 0 0 13 * FRI", "2024-01-01 00:00:00", "2024-09-13 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression + " after " + c.after);
    auto next = CronExpression::Parse(c.expression).Next(At(c.after));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(Format(*next), c.next);
  }
}

TEST_F(CronTest, ImpossibleDateHasNoNextTime) {
  EXPECT_FALSE(CronExpression::Parse("0 0 0 30 FEB *")
                   .Next(At("2024-01-01 00:00:00"))
                   .has_value());
}

TEST_F(CronTest, SubSecondStartStillMovesToTheNextSecond) {
  auto start = At("2024-01-01 00:00:00") + std::chrono::milliseconds(500);
  auto next = CronExpression::Parse("* * * * * *").Next(start);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Format(*next), "2024-01-01 00:00:01");
}

TEST_F(CronTest, RejectsInvalidExpressions) {
  struct Case {
    std::string expression;
    std::string message;
  };
  const Case cases[] = {
      {"*/5 * * * *", "must have 6 fields"},
      {"* * * * * * *", "must have 6 fields"},
      {"", "got 0"},
      {"60 * * * * *", "value 60 of the seconds field is out of range [0, 59]"},
      {"* 60 * * * *", "minutes field is out of range"},
      {"* * 24 * * *", "hours field is out of range"},
      {"* * * 0 * *", "day of month field is out of range [1, 31]"},
      {"* * * 32 * *", "day of month field is out of range"},
      {"* * * * 13 *", "month field is out of range [1, 12]"},
      {"* * * * * 7", "day of week field is out of range [0, 6]"},
      {"* * * * FOO *", "'FOO' is not a valid value for the month field"},
      {"* * * * * MONDAY", "'MONDAY' is not a valid value"},
      {"? * * * * *", "'?' is not a valid value for the seconds field"},
      {"*/0 * * * * *", "'0' is not a valid step"},
      {"*/x * * * * *", "'x' is not a valid step"},
      {"20-10 * * * * *", "range '20-10' of the seconds field is reversed"},
      {"1,,2 * * * * *", "'' is not a valid value"},
      {"a * * * * *", "'a' is not a valid value for the seconds field"},
      {"-1 * * * * *", "is not a valid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    try {
      CronExpression::Parse(c.expression);
      ADD_FAILURE() << "parsed";
    } catch (const CronParseException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST_F(CronTest, NamesAndQuestionMarksParse) {
  auto cron = CronExpression::Parse("0 0 9 ? jan-Mar Mon");
  // 2024-01-01 09:00:00 was a Monday in January.
  EXPECT_TRUE(cron.Matches(0, 0, 9, 1, 1, 1));
  EXPECT_FALSE(cron.Matches(0, 0, 9, 1, 4, 1));
  EXPECT_FALSE(cron.Matches(0, 0, 9, 2, 1, 2));
}

}  // namespace
}  // namespace torvy::base
