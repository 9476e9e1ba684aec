/*
 * Turns clock times into ISO 8601 text in UTC, and reads ISO times, Unix seconds and separated
 * dates back into clock times. Reading works in whole seconds since 1970: the text is cut into
 * digit fields, date_days makes the date a count of days, the time of day is added and a zone's
 * offset taken away. A time comes out of the readers only through reading(), which holds it to the
 * hub's range. The functions share no changing state, so calls need no order.
 */
#include "hub/base/iso_time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace hub {
namespace {

constexpr long long kEndSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(kTimesEnd.time_since_epoch()).count();
constexpr long long kDay = 86400;

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at a year's end: January and February
  // belong to the year before.
  y -= m <= 2;
  // Division rounds toward zero, so a negative year is shifted to round down: January of year 0000
  // is year -1 here, the last year of era -1.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day of that year, 1 March being 0: 16 December gives (153 * 9 + 2) / 5 + 15 = 290.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 lead from 0000-03-01 to 1970-01-01, which itself comes
  // out as 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(long long y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// How many digits follow `at`.
std::size_t digit_run(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && digit(text[at + n])) ++n;
  return n;
}

// `count` decimal digits at `at`, or -1.
long long digits(std::string_view text, std::size_t at, std::size_t count) {
  // The first test keeps the subtraction from wrapping, so a text that is too short gives -1 and
  // is not read past its end.
  if (at > text.size() || count > text.size() - at) return -1;
  long long value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The nanoseconds of a fraction's digits ("25" is 250000000); those past the ninth are dropped.
long long fraction_ns(std::string_view fraction) {
  long long ns = 0, unit = 1'000'000'000;
  for (std::size_t i = 0; i < fraction.size() && unit > 1; ++i) {
    unit /= 10;
    ns += (fraction[i] - '0') * unit;
  }
  return ns;
}

// "YYYY?MM?DD" (any year of four digits): days from 1970-01-01, or nullopt when not a real date.
std::optional<long long> date_days(std::string_view date, char separator) {
  if (date.size() != 10 || date[4] != separator || date[7] != separator) return std::nullopt;
  const long long y = digits(date, 0, 4), m = digits(date, 5, 2), d = digits(date, 8, 2);
  // The month is tested before days_in_month uses it as an index; a field that was not digits is
  // -1 and fails here too.
  if (y < 0 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(m)))
    return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// A zone as ISO 8601 writes it after the time: its offset east of UTC in seconds.
std::optional<long long> zone_offset(std::string_view zone) {
  if (zone.empty() || zone == "Z" || zone == "z") return 0;
  if (zone[0] != '+' && zone[0] != '-' && zone[0] != ' ') return std::nullopt;
  const long long sign = zone[0] == '-' ? -1 : 1;
  const std::string_view rest = zone.substr(1);
  const long long hours = digits(rest, 0, 2);
  long long minutes = 0;
  if (rest.size() == 5 && rest[2] == ':')
    minutes = digits(rest, 3, 2);
  else if (rest.size() == 4)
    minutes = digits(rest, 2, 2);
  else if (rest.size() != 2)
    return std::nullopt;
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  // "-0130" gives -(3600 + 1800) = -5400.
  return sign * (hours * 3600 + minutes * 60);
}

// Seconds and nanoseconds since 1970 as a reading: out of range unless within the hub's times.
TimeReading reading(long long seconds, long long ns) {
  // Tested before the conversion below, which could overflow the clock's count for a second far
  // outside the range.
  if (seconds < 0 || seconds >= kEndSeconds) return {TimeReading::Status::kOutOfRange, {}};
  return {TimeReading::Status::kTime,
          WallClock::time_point(std::chrono::seconds(seconds)) +
              std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns))};
}

std::tm utc(WallClock::time_point time) {
  // Rounded down, not toward zero, so that a time before 1970 falls in the second that holds it:
  // 0.25 s before the epoch is second -1, and iso_time adds 750 ms.
  const std::time_t seconds = WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  return parts;
}

}  // namespace

std::string iso_time(WallClock::time_point time, bool milliseconds) {
  const std::tm t = utc(time);
  char text[64];
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      time - std::chrono::floor<std::chrono::seconds>(time))
                      .count();
  if (milliseconds)
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms));
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string file_name_time(WallClock::time_point time) {
  std::string text = iso_time(time);
  std::replace(text.begin(), text.end(), ':', '-');
  return text;
}

TimeReading read_iso_time(std::string_view text) {
  const TimeReading malformed{};
  // A longer year, as in 12026-01-01, is caught here as out of range, before the fixed columns
  // below would call it malformed.
  const std::size_t year_digits = digit_run(text, 0);
  if (year_digits > 4 && year_digits < text.size() && text[year_digits] == '-')
    return {TimeReading::Status::kOutOfRange, {}};
  const auto days = date_days(text.substr(0, 10), '-');
  if (!days) return malformed;
  long long hours = 0, minutes = 0, seconds = 0, ns = 0, offset = 0;
  if (text.size() > 10) {
    const char separator = text[10];
    if (separator != 'T' && separator != 't' && separator != ' ') return malformed;
    hours = digits(text, 11, 2);
    minutes = text.size() > 13 && text[13] == ':' ? digits(text, 14, 2) : -1;
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return malformed;
    // The minutes were read up to here, so `at` is at most the text's length and the substr below
    // cannot throw; later steps move it only over characters already read.
    std::size_t at = 16;
    if (at < text.size() && text[at] == ':') {
      seconds = digits(text, at + 1, 2);
      if (seconds < 0 || seconds > 60) return malformed;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        const std::size_t n = digit_run(text, at + 1);
        if (n == 0) return malformed;
        ns = fraction_ns(text.substr(at + 1, n));
        at += 1 + n;
      }
    }
    // All that is left must be a zone, so stray text after the time is malformed.
    const auto zone = zone_offset(text.substr(at));
    if (!zone) return malformed;
    offset = *zone;
  }
  // A year of four digits, a day's seconds and an offset: far from overflowing.
  const long long utc_seconds =
      *days * kDay + hours * 3600 + minutes * 60 + (seconds == 60 ? 59 : seconds) - offset;
  if (seconds == 60) {
    // Judged in UTC, after the offset: 00:59:60+01:00 on 1 January is 23:59:59 UTC of the day
    // before and passes. The second remainder brings a negative count into the day, as -1 becomes
    // 86399.
    if ((utc_seconds % kDay + kDay) % kDay != kDay - 1) return malformed;
    ns = 999'999'999;
  }
  return reading(utc_seconds, ns);
}

TimeReading read_time(std::string_view text) {
  const std::size_t whole = digit_run(text, 0);
  // Unix seconds are digits alone, or digits, a point and digits to the very end: "2026" is 2026
  // seconds after the epoch, while "2026-12-16" and "5." go to read_iso_time.
  const bool fraction = whole > 0 && whole < text.size() && text[whole] == '.' &&
                        whole + 1 < text.size() &&
                        digit_run(text, whole + 1) == text.size() - whole - 1;
  if (whole == 0 || (whole < text.size() && !fraction)) return read_iso_time(text);
  // Growth stops once the end is reached, so the value stays below ten times kEndSeconds and no
  // number of digits overflows it.
  long long seconds = 0;
  for (std::size_t i = 0; i < whole; ++i)
    if (seconds < kEndSeconds) seconds = seconds * 10 + (text[i] - '0');  // past the end stays so
  return reading(seconds, fraction ? fraction_ns(text.substr(whole + 1)) : 0);
}

std::optional<WallClock::time_point> parse_iso_time(std::string_view text) {
  const TimeReading read = read_iso_time(text);
  if (read.status != TimeReading::Status::kTime) return std::nullopt;
  return read.time;
}

std::optional<WallClock::time_point> calendar_time(std::string_view date, char date_separator,
                                                   std::string_view time, char time_separator) {
  const auto days = date_days(date, date_separator);
  if (!days || time.size() != 8 || time[2] != time_separator || time[5] != time_separator)
    return std::nullopt;
  const long long h = digits(time, 0, 2), m = digits(time, 3, 2), s = digits(time, 6, 2);
  // Second 60 is refused here, unlike in read_iso_time.
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  const TimeReading read = reading(*days * kDay + h * 3600 + m * 60 + s, 0);
  if (read.status != TimeReading::Status::kTime) return std::nullopt;
  return read.time;
}

std::string time_refusal(std::string_view name, std::string_view text, TimeReading::Status status) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  // The end is excluded, so the message names the last second before it, 2261-12-31T23:59:59Z.
  if (status == TimeReading::Status::kOutOfRange)
    return std::string(name) + "= " + quoted +
           " is outside the times the hub can hold: " + iso_time(kTimesStart) + " to " +
           iso_time(kTimesEnd - std::chrono::seconds(1)) + ".";
  return std::string(name) +
         "= takes a time as 2026-12-16T04:13:06Z (ISO 8601; a fraction and an offset such as "
         "+01:00 may follow) or as Unix seconds, not " +
         quoted + ".";
}

}  // namespace hub
