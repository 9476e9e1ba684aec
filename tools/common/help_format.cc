#include "common/help_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tool {
namespace {

// Whether `option` takes a value (not a flag).
bool takes_value(const CLI::Option& option) { return option.get_expected_max() != 0; }

// CLI11 names an option's type and then each validator's description, joined by ':' (for
// example "FLOAT:FINITE:FLOAT in [0 - 60]"); its first word is the value's type.
bool is_real(const CLI::Option& option) { return option.get_type_name().rfind("FLOAT", 0) == 0; }

// A number as CLI11's Range prints it ("0.001", "1e+09"), written out in full where it is whole.
std::string plain_number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return text;
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    char whole[32];
    std::snprintf(whole, sizeof whole, "%.0f", value);
    return whole;
  }
  return text;
}

// "A to B" from the description of a CLI::Range among `option`'s validators ("INT in [1 -
// 65535]"), or an empty string without one.
std::string range_of(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  const auto open = type.find(" in [");
  if (open == std::string::npos) return {};
  const auto close = type.find(']', open);
  const auto dash = type.find(" - ", open);
  if (close == std::string::npos || dash == std::string::npos || dash > close) return {};
  const auto low = type.substr(open + 5, dash - open - 5);
  const auto high = type.substr(dash + 3, close - dash - 3);
  return plain_number(low) + " to " + plain_number(high);
}

}  // namespace

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  if (!takes_value(*option)) return {};
  return " " + option->get_option_text();
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
  std::string description = option->get_description();
  if (!takes_value(*option)) return description;
  std::string range = range_of(*option);
  if (is_real(*option)) range = range.empty() ? "a number" : "a number from " + range;
  std::string bracket = range;
  const auto add = [&bracket](const std::string& part) {
    bracket += (bracket.empty() ? "" : ", ") + part;
  };
  if (option->get_expected_max() == CLI::detail::expected_max_vector_size) add("repeatable");
  std::string default_value = option->get_default_str();
  if (is_real(*option)) default_value = plain_number(default_value);
  if (!default_value.empty()) add("default: " + default_value);
  if (!bracket.empty()) description += " [" + bracket + "]";
  return description;
}

void name_values(CLI::App& app, const std::map<std::string, std::string>& names) {
  for (const auto& [name, value] : names) {
    CLI::Option* option = app.get_option_no_throw(name);
    if (option == nullptr) throw std::logic_error("no option " + name + " to name the value of");
    option->option_text(value);
  }
}

void check_values_named(const CLI::App& app) {
  for (const CLI::Option* option : app.get_options())
    if (takes_value(*option) && option->get_option_text().empty())
      throw std::logic_error(option->get_name() + " takes a value that --help does not name");
}

}  // namespace tool
