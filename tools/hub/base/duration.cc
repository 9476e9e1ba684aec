/*
 * Parses durations by walking number and unit pairs from left to right, and writes them out as
 * hours, minutes and seconds without the zero parts.
 */
#include "hub/base/duration.h"

#include <cstdint>

namespace hub {

std::optional<std::chrono::seconds> parse_duration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t at = 0;
  std::string units = "hms";  // each unit at most once, largest first
  while (at < text.size()) {
    std::size_t digits = at;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // With nine digits at most, stoll cannot overflow, and 999999999 hours is about 3.6e12
    // seconds, well within 64 bits.
    if (digits == at || digits - at > 9) return std::nullopt;
    const std::int64_t value = std::stoll(text.substr(at, digits - at));
    if (digits == text.size()) {  // a bare number: seconds, alone
      // "1h30" is refused here, since its bare 30 follows a unit.
      if (at != 0) return std::nullopt;
      total = value;
      break;
    }
    const auto unit = units.find(text[digits]);
    if (unit == std::string::npos) return std::nullopt;
    total += value * (text[digits] == 'h' ? 3600 : text[digits] == 'm' ? 60 : 1);
    // Drops this unit and the larger ones: after 'm' only 's' is left, so "5m1h" and "5m5m" are
    // both refused.
    units.erase(0, unit + 1);
    at = digits + 1;
  }
  if (total == 0) return std::nullopt;
  return std::chrono::seconds(total);
}

std::string duration_text(std::chrono::seconds duration) {
  const auto seconds = duration.count();
  std::string text;
  const auto add = [&text](long long value, const char* unit) {
    if (value == 0) return;
    if (!text.empty()) text += " ";
    text += std::to_string(value) + " " + unit;
  };
  add(seconds / 3600, "h");
  add(seconds % 3600 / 60, "min");
  add(seconds % 60, "s");
  return text.empty() ? "0 s" : text;
}

}  // namespace hub
