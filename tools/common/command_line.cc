#include "common/command_line.h"

#include <algorithm>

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

}  // namespace tool
