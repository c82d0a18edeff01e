/*
 * Parses six-field cron expressions into one bitset per field and searches for the next local time
 * at which all fields match. Parse splits the text on white space, and ParseField expands each
 * comma-separated item into bits, reading values through ParseValue with the limits and names in
 * kFields. Matches and Next work on the bits alone, so mistakes in the text come out as
 * CronParseException during parsing. Next uses the process's local time zone and whole seconds.
 */
#include "torvy/base/cron/cron.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "torvy/base/strings/strings.h"

namespace torvy::base {
namespace {

struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  // Names of the values from `min` on, upper case; empty for none.
  const std::array<std::string_view, 12>* names;
  bool allows_question_mark;
};

constexpr std::array<std::string_view, 12> kMonthNames = {
    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Padded to the length of the month table so that both fit one pointer type. ParseValue skips the
// empty entries; otherwise an empty text would match the first of them and give day 7.
constexpr std::array<std::string_view, 12> kDayNames = {
    "SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "", "", "", "", ""};

// Must stay in the order of the fields in the text, as Parse pairs them by index. Days of the week
// run from Sunday as 0, like tm_wday, so 7 is rejected.
constexpr std::array<FieldSpec, 6> kFields = {{
    {"seconds", 0, 59, nullptr, false},
    {"minutes", 0, 59, nullptr, false},
    {"hours", 0, 23, nullptr, false},
    {"day of month", 1, 31, nullptr, true},
    {"month", 1, 12, &kMonthNames, false},
    {"day of week", 0, 6, &kDayNames, true},
}};

// Names are tried before numbers and count from the field's minimum: "mar" is at index 2 and gives
// 1 + 2 = 3, "TUE" gives 0 + 2 = 2.
int ParseValue(std::string_view text, const FieldSpec& spec) {
  if (spec.names != nullptr) {
    std::string upper;
    for (char c : text)
      upper.push_back(std::toupper(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < spec.names->size(); ++i) {
      if (!(*spec.names)[i].empty() && (*spec.names)[i] == upper) {
        return spec.min + static_cast<int>(i);
      }
    }
  }
  int value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not part of a number without reporting an
  // error, so "5x" is caught only by the comparison with the end.
  if (text.empty() || error != std::errc() ||
      end != text.data() + text.size()) {
    throw CronParseException(fmt::format(
        "'{}' is not a valid value for the {} field", text, spec.name));
  }
  if (value < spec.min || value > spec.max) {
    throw CronParseException(
        fmt::format("value {} of the {} field is out of range [{}, {}]", value,
                    spec.name, spec.min, spec.max));
  }
  return value;
}

// Adds the values of all items to `bits`, so overlaps do no harm: "1-10/4,2" sets 1, 5, 9 and 2. N
// must be greater than spec.max, because bitset::set throws past its end.
template <size_t N>
void ParseField(std::string_view text, const FieldSpec& spec,
                std::bitset<N>& bits) {
  // Only a lone "?" stands for "*"; in "?/2" or "?,3" it reaches ParseValue and is refused.
  if (text == "?" && spec.allows_question_mark) text = "*";
  for (std::string_view item : Split(text, ',')) {
    std::string_view range = item;
    int step = 1;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view step_text = item.substr(slash + 1);
      // A step of zero would keep the loop that sets the bits from ending, so it is refused along
      // with negative ones.
      auto [end, error] = std::from_chars(
          step_text.data(), step_text.data() + step_text.size(), step);
      if (step_text.empty() || error != std::errc() ||
          end != step_text.data() + step_text.size() || step <= 0) {
        throw CronParseException(fmt::format(
            "'{}' is not a valid step for the {} field", step_text, spec.name));
      }
    }
    int first = spec.min;
    int last = spec.max;
    if (range != "*") {
      if (size_t dash = range.find('-'); dash != std::string_view::npos) {
        first = ParseValue(range.substr(0, dash), spec);
        last = ParseValue(range.substr(dash + 1), spec);
        // Ranges do not wrap: "FRI-MON" is 5 to 1 and is an error.
        if (first > last) {
          throw CronParseException(fmt::format(
              "range '{}' of the {} field is reversed", range, spec.name));
        }
      } else {
        // In the seconds field "10/20" gives 10, 30 and 50, while "10" gives 10 alone.
        first = ParseValue(range, spec);
        // "a/n" runs from a to the end; a lone value is just itself.
        last = item.find('/') == std::string_view::npos ? first : spec.max;
      }
    }
    for (int value = first; value <= last; value += step) bits.set(value);
  }
}

}  // namespace

CronExpression CronExpression::Parse(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    size_t start = i;
    while (i < text.size() &&
           !std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  // Has to precede the indexing below, which relies on six entries.
  if (fields.size() != kFields.size()) {
    throw CronParseException(
        fmt::format("cron expression must have 6 fields (seconds minutes hours "
                    "day-of-month month day-of-week), got {}",
                    fields.size()));
  }
  CronExpression cron;
  ParseField(fields[0], kFields[0], cron.seconds_);
  ParseField(fields[1], kFields[1], cron.minutes_);
  ParseField(fields[2], kFields[2], cron.hours_);
  ParseField(fields[3], kFields[3], cron.days_of_month_);
  ParseField(fields[4], kFields[4], cron.months_);
  ParseField(fields[5], kFields[5], cron.days_of_week_);
  return cron;
}

bool CronExpression::Matches(int second, int minute, int hour, int day_of_month,
                             int month, int day_of_week) const {
  // Both day fields must match, so "0 0 0 13 * FRI" means a Friday the 13th, not either of the
  // two. A number beyond a bitset's size makes test throw std::out_of_range.
  return seconds_.test(second) && minutes_.test(minute) && hours_.test(hour) &&
         days_of_month_.test(day_of_month) && months_.test(month) &&
         days_of_week_.test(day_of_week);
}

std::optional<CronExpression::TimePoint> CronExpression::Next(
    TimePoint after) const {
  // The extra second makes the result strictly later than `after`: from 12:00:00.5 the search
  // starts at 12:00:01.
  std::time_t t = std::chrono::system_clock::to_time_t(
                      std::chrono::floor<std::chrono::seconds>(after)) +
                  1;
  // Ends the search for dates that never come, such as 30 February. The product is over three
  // billion, too large for a 32-bit int, so it starts from a time_t.
  const std::time_t limit = t + std::time_t{100} * 366 * 24 * 3600;
  // Each step jumps to the start of the next unit whose field fails, so the
  // loop runs a few times per candidate day, not once per second.
  while (t < limit) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::tm next = tm;
    // Lets mktime work out whether daylight saving applies at the new time; the old flag could
    // shift the result by an hour.
    next.tm_isdst = -1;
    // Units are tested from the largest down, and a jump resets the smaller ones so that no
    // earlier match is skipped. Values past the end of a unit are left to mktime: 32 January
    // becomes 1 February.
    if (!months_.test(tm.tm_mon + 1)) {
      next.tm_mon += 1;
      next.tm_mday = 1;
      next.tm_hour = next.tm_min = next.tm_sec = 0;
    } else if (!days_of_month_.test(tm.tm_mday) ||
               !days_of_week_.test(tm.tm_wday)) {
      next.tm_mday += 1;
      next.tm_hour = next.tm_min = next.tm_sec = 0;
    } else if (!hours_.test(tm.tm_hour)) {
      next.tm_hour += 1;
      next.tm_min = next.tm_sec = 0;
    } else if (!minutes_.test(tm.tm_min)) {
      next.tm_min += 1;
      next.tm_sec = 0;
    } else if (!seconds_.test(tm.tm_sec)) {
      next.tm_sec += 1;
    } else {
      return std::chrono::system_clock::from_time_t(t);
    }
    std::time_t advanced = std::mktime(&next);
    // A daylight-saving shift can map the start of a unit back onto the
    // current time; always move forward.
    t = advanced > t ? advanced : t + 1;
  }
  return std::nullopt;
}

}  // namespace torvy::base
