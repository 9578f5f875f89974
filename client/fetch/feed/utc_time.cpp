/*
 * Converts between the feed's fixed-width UTC text and seconds since the epoch, and reads the wall
 * clock. utcSeconds checks the separators at fixed offsets, reads each number with digits and
 * leaves impossible dates to the chrono calendar. utcText goes the other way through the same
 * calendar types.
 */
#include "feed/utc_time.h"

#include <chrono>
#include <cstdio>

namespace client {
namespace {

// The number of `count` ASCII digits at `text[at]`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  // The caller has already checked the length is 20, so at + count stays inside the text. At most
  // four digits are read, so value stays far inside int's range.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> utcSeconds(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // Months and days are not range-checked here: date.ok() below refuses a month 13 or a
  // 2026-02-30. A seconds value of 60 is refused, so no leap second is taken.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y),
                                         std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  // sys_days counts days from 1970-01-01, so 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401.
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s;
}

std::string utcText(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // floor rather than truncation: a count before 1970 still lands on the day that holds it, so the
  // time of day stays within 0 to 86399 seconds.
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(at - day);
  // Room for the 20 characters of a four-digit year with space to spare. snprintf truncates rather
  // than overruns if the year is wider.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace client
