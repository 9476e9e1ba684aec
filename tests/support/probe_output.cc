/*
 * Picks values out of JSON lines by text search, without a parser. It therefore depends on the
 * exact spelling: "type" comes first in the object and no space follows a colon.
 */
#include "support/probe_output.h"

#include <cstdlib>
#include <sstream>

namespace testing_support {

std::vector<std::string> json_lines(const std::string& output, const std::string& type) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  // The closing quote makes the type match as a whole: "find" does not select "finding".
  const std::string marker = "{\"type\":\"" + type + "\"";
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, marker.size(), marker) == 0) lines.push_back(line);
  return lines;
}

std::optional<double> json_number(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  const auto at = line.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const char* start = line.c_str() + at + marker.size();
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  // strtod leaves end at start when no number follows, which keeps null apart from a real 0.
  if (end == start) return std::nullopt;
  return value;
}

std::string json_text(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const auto at = line.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  // In {"kind":"loss"} start is 9 and the next quote is at 13, giving four characters.
  return line.substr(start, line.find('"', start) - start);
}

std::vector<std::string> finding_kinds(const std::string& output) {
  std::vector<std::string> kinds;
  for (const auto& line : json_lines(output, "finding")) kinds.push_back(json_text(line, "kind"));
  return kinds;
}

}  // namespace testing_support
