// The times in the hub's requests and answers. It writes ISO 8601 in UTC; it reads that, the
// other ISO 8601 forms a user types (an offset, a fraction, minutes or the date alone) and Unix
// seconds, each only within the times its clock can hold, so that no time a client sends wraps.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

using WallClock = std::chrono::system_clock;

// The times a request may name: from 1970-01-01T00:00:00Z to the end of 2261 (kTimesEnd
// excluded). The clock counts nanoseconds and ends in April 2262: a time in this range stays
// one after a day is added to it, and the difference of two never overflows.
inline constexpr WallClock::time_point kTimesStart{};
inline constexpr WallClock::time_point kTimesEnd{std::chrono::seconds(9'214'646'400)};  // 2262

// An ISO 8601 UTC time as the hub writes it: "2026-12-16T04:13:06Z", or with milliseconds
// ("2026-12-16T04:13:06.250Z") when `milliseconds`.
std::string iso_time(WallClock::time_point time, bool milliseconds = false);
// The same second as a file name takes it, "2026-12-16T04-13-06Z": no colons, which Windows and
// some file systems refuse in a name.
std::string file_name_time(WallClock::time_point time);

// A time read from a request, or why there is none.
struct TimeReading {
  enum class Status { kTime, kMalformed, kOutOfRange };
  Status status = Status::kMalformed;
  WallClock::time_point time{};  // kTime: within [kTimesStart, kTimesEnd)
};

// ISO 8601's extended form: "YYYY-MM-DD", optionally followed by 'T' (or 't' or a space) and
// "HH:MM", ":SS", a fraction of the second after '.' or ',' (digits past nanoseconds are
// dropped), and a zone: none or 'Z' for UTC, or an offset "+HH:MM", "-HHMM" or "+HH", which is
// taken away to give UTC. A space before an offset's digits is its '+' (in a query a '+' not
// written as %2B arrives as one). A leap second, ":60", is taken as the last instant of second 59
// and only where UTC had one, at 23:59:60. kOutOfRange for a real time outside the hub's range
// (a year of more than four digits too), kMalformed for any other text.
TimeReading read_iso_time(std::string_view text);
// read_iso_time, or Unix seconds: digits with an optional fraction ("1765857600.25").
TimeReading read_time(std::string_view text);
// read_iso_time's time; nullopt when it has none.
std::optional<WallClock::time_point> parse_iso_time(std::string_view text);

// The calendar date "YYYY?MM?DD" and time "HH?MM?SS" with the given separators, in UTC, in the
// hub's range; nullopt for any other text.
std::optional<WallClock::time_point> calendar_time(std::string_view date, char date_separator,
                                                   std::string_view time, char time_separator);

// The line (without its newline) that refuses `text`, read_time's reading `status`, as a query's
// `name`=.
std::string time_refusal(std::string_view name, std::string_view text, TimeReading::Status status);

}  // namespace hub
