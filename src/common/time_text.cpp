/*
 * Converts between clock instants and RFC 3339 texts. Parsing checks the fixed nineteen-character
 * date and time first, then moves one cursor over the optional fraction and the required zone, and
 * that cursor must finish at the end of the text. Formatting in UTC is pure calendar arithmetic,
 * while local formatting asks the C library for the zone's fields and offset.
 */
#include "common/time_text.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace zorv {
namespace {

// Reads exactly n decimal digits at pos. A range past the end fails instead of being read, and
// *out is written only on success.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

Error BadTime(std::string_view text) { return Error(fmt::format("parsing time \"{}\" as RFC 3339: bad form", text)); }

}  // namespace

std::string FormatRFC3339UTC(SystemTime t) {
  // floor rounds towards the past, so an instant half a second before 1970 becomes
  // 1969-12-31T23:59:59Z and the time of day is never negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test stands before s[4], so every direct index below, up to s[16], is within the
  // text.
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return BadTime(s);
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so 2026-02-29 is refused. A leap second written as 60
  // is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return BadTime(s);

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
    // digits the scale is 0, and further digits are accepted without effect.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return BadTime(s);
  }
  int offset_minutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return BadTime(s);
    }
    // The offset says how far local time is ahead of UTC, so it is subtracted below:
    // 06:25:34+01:00 becomes 05:25:34 UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return BadTime(s);
  }
  if (pos != s.size()) return BadTime(s);

  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               std::chrono::seconds(second);
  auto utc = local - std::chrono::minutes(offset_minutes);
  return std::chrono::time_point_cast<SystemTime::duration>(utc) +
         std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(nanos));
}

std::string FormatRFC3339Local(std::int64_t unix_seconds, std::int64_t nanos) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos > 0) {
    // Padding to nine digits keeps the place values: 5,000,000 becomes "005000000", then "005".
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  // 19,800 seconds give +05:30. The sign was split off first, so division and remainder work on a
  // non-negative number.
  return out + fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

}  // namespace zorv
