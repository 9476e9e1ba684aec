#include "common/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tool {

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string parse_or_help(CLI::App& app, int argc, const char* const* argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return app.help();
  } catch (const CLI::ParseError& e) {
    throw UsageError(one_line(e.what()) + " (see --help)");
  }
  return {};
}

CLI::Validator not_negative() {
  return CLI::Validator(
      [](std::string& text) {
        return text.compare(0, 1, "-") == 0 ? "Value " + text + " is negative" : std::string();
      },
      "NOT NEGATIVE");
}

CLI::Validator within_64_bits() {
  return CLI::Validator(
      [](std::string& text) {
        errno = 0;
        (void)std::strtoll(text.c_str(), nullptr, 0);
        return errno == ERANGE ? "Value " + text + " is too large" : std::string();
      },
      "64-BIT");
}

CLI::Validator finite() {
  return CLI::Validator(
      [](std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // Text that is no number at all is left to the conversion's own message.
        return end != text.c_str() && !std::isfinite(value)
                   ? "Value " + text + " is not a finite number"
                   : std::string();
      },
      "FINITE");
}

}  // namespace tool
