/*
 * Converts between UTC times and two text forms, recording paths and ISO 8601. Writing splits the
 * time with the C library; reading does its own calendar arithmetic. Both parsers cut the text at
 * fixed positions and pass the date and time to date_and_time, which checks each field before it
 * builds a time, so malformed text or an impossible date gives nullopt and not a nearby time.
 */
#include "hub/segment_name.h"

#include <cstdio>
#include <ctime>

#include "hub/hub_options.h"

namespace hub {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years start in March here, so January and February count to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Rounds down for negative years too. An era is 400 years, or 146097 days, after which the
  // calendar repeats.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 April gives (153 * 1 + 2) / 5 + 1 - 1 = 31, the length
  // of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 from 0000-03-01 to 1970-01-01. For that date era is 4, yoe 369, doy 306 and
  // doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` indexes the table, so it must be 1 to 12; date_and_time checks that first.
unsigned days_in_month(long long y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// `count` decimal digits at `at`, or -1.
long long digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  long long value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    // Signs and spaces fail too, which the C library's number parsers would let through.
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY?MM?DD" and "HH?MM?SS" with the given separators; nullopt when not a real time.
std::optional<WallClock::time_point> date_and_time(std::string_view date, char date_separator,
                                                   std::string_view time, char time_separator) {
  if (date.size() != 10 || date[4] != date_separator || date[7] != date_separator) return {};
  if (time.size() != 8 || time[2] != time_separator || time[5] != time_separator) return {};
  const long long y = digits(date, 0, 4), mo = digits(date, 5, 2), d = digits(date, 8, 2);
  const long long h = digits(time, 0, 2), mi = digits(time, 3, 2), s = digits(time, 6, 2);
  // A field that digits() could not read is -1 and fails its range here. A leap second, 60, is
  // refused as well.
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59)
    return {};
  if (d > days_in_month(y, static_cast<unsigned>(mo))) return {};
  const long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return WallClock::time_point(std::chrono::seconds(days * 86400 + h * 3600 + mi * 60 + s));
}

std::tm utc(WallClock::time_point time) {
  // floor rather than a cast, which would round a time before 1970 up to the next second.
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

std::string segment_path(const std::string& camera, WallClock::time_point start) {
  const std::tm t = utc(start);
  char text[64];
  std::snprintf(text, sizeof text, "/%04d-%02d-%02d/%02d-%02d-%02d.mp4", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return camera + text;
}

std::optional<SegmentName> parse_segment_path(std::string_view path) {
  constexpr std::string_view kTail = "/YYYY-MM-DD/HH-MM-SS.mp4";
  // Leaves at least one character for the camera and keeps the subtraction below from wrapping.
  if (path.size() <= kTail.size()) return {};
  const std::string camera(path.substr(0, path.size() - kTail.size()));
  const std::string_view tail = path.substr(camera.size());
  // In the 24-character tail the date starts at 1, the time at 12 and the extension at 20.
  if (!valid_camera_name(camera) || tail[0] != '/' || tail[11] != '/' || tail.substr(20) != ".mp4")
    return {};
  const auto start = date_and_time(tail.substr(1, 10), '-', tail.substr(12, 8), '-');
  if (!start) return {};
  return SegmentName{camera, *start};
}

std::string iso_time(WallClock::time_point time, bool milliseconds) {
  const std::tm t = utc(time);
  char text[64];
  // Cuts, never rounds: 250.9 ms is written as 250, so the result stays within 0 to 999.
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

std::optional<WallClock::time_point> parse_iso_time(std::string_view text) {
  if (text.size() < 19 || text[10] != 'T') return {};
  auto time = date_and_time(text.substr(0, 10), '-', text.substr(11, 8), ':');
  if (!time) return {};
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    // `unit` is what the last digit read was worth in nanoseconds: ".25" adds 2 * 100000000 and 5
    // * 10000000. Digits after the ninth are passed over but must still be digits.
    long long fraction = 0, unit = 1000000000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      if (unit > 1) {
        unit /= 10;
        fraction += (rest[n] - '0') * unit;
      }
      ++n;
    }
    if (n == 1) return {};
    *time += std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(fraction));
    rest = rest.substr(n);
  }
  // The "Z" may be missing, and the time is still taken as UTC; an offset such as "+01:00" is
  // refused.
  if (rest != "Z" && !rest.empty()) return {};
  return time;
}

}  // namespace hub
