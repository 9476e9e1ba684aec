#include "common/command_line.h"

#include <algorithm>

namespace tool {

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

CLI::Validator not_negative() {
  return CLI::Validator(
      [](std::string& text) {
        return text.compare(0, 1, "-") == 0 ? "Value " + text + " is negative" : std::string();
      },
      "NOT NEGATIVE");
}

}  // namespace tool
