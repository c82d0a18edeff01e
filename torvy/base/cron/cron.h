// Cron expressions of six fields, seconds first: seconds, minutes, hours,
// day of month, month, day of week. Each field is "*", "?" (day fields
// only), a value, a range "a-b", a step "*/n", "a/n" or "a-b/n", or a
// comma-separated list of these. Months may be written JAN to DEC and days
// of the week SUN to SAT (0 is Sunday, 6 Saturday), in any letter case.
// A time matches when every field matches, the two day fields included.
//
//   auto cron = torvy::base::CronExpression::Parse("0 */5 * * * *");
//   auto next = cron.Next(std::chrono::system_clock::now());
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torvy::base {

// A text that is not a valid cron expression; the message says why.
class CronParseException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class CronExpression {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Parse()
  //
  // Throws CronParseException.
  static CronExpression Parse(std::string_view text);

  // Next()
  //
  // The first matching whole second after `after`, read in local time; no
  // value when none comes within 100 years (such as "0 0 0 30 FEB *").
  std::optional<TimePoint> Next(TimePoint after) const;

  // Whether the local broken-down time matches.
  bool Matches(int second, int minute, int hour, int day_of_month, int month,
               int day_of_week) const;

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // 1 to 31
  std::bitset<13> months_;         // 1 to 12
  std::bitset<7> days_of_week_;    // 0 (Sunday) to 6
};

}  // namespace torvy::base
