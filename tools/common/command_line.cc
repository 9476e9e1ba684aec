/*
 * Puts CLI11 behind one contract: a program sets up its options, calls parse_or_help() last, and
 * gets text to print, an empty string to go on, or a UsageError. Before parsing, that function
 * checks the setup itself, where a mistake is a std::logic_error, then adds the formatter, version
 * flag and footer. The validators see an option's raw text and answer with a message, or with an
 * empty string to accept it.
 */
#include "common/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/build_version.h"
#include "common/help_format.h"

namespace tool {

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

namespace {

constexpr const char* kFiniteName = "finite";

// Whether `option` takes a floating-point value: CLI11 names the type of float and double FLOAT,
// followed by its validators' descriptions.
bool is_floating(const CLI::Option& option) {
  return option.get_type_name().rfind("FLOAT", 0) == 0;
}

// Looks the check up by the name that finite() registers it under; CLI11 throws where the option
// has no validator of that name, so the exception means no.
bool checks_finite(CLI::Option& option) {
  try {
    option.get_validator(kFiniteName);
    return true;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

}  // namespace

std::string version_line(const std::string& program) {
  return program + " " + kProjectVersion + " (" + kBuildCommit + ")";
}

std::string parse_or_help(CLI::App& app, int argc, const char* const* argv) {
  for (CLI::Option* option : app.get_options())
    if (is_floating(*option) && !checks_finite(*option))
      throw std::logic_error(option->get_name() + " takes a real number without tool::finite()");
  tool::check_values_named(app);
  // A new formatter starts with its own column width, so the one the program had set is carried
  // over.
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->column_width(app.get_formatter()->get_column_width());
  app.formatter(formatter);
  const std::string& program = app.get_name();
  app.set_version_flag("--version", version_line(program),
                       "Print the version and the commit it was built from");
  std::string footer = app.get_footer();
  if (!footer.empty()) footer += "\n\n";
  app.footer(footer + "Full documentation: man " + program + ", and docs/" + program +
             ".md in the sources.");
  // Help and version requests derive from ParseError in CLI11, so they must be caught before it.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return app.help();
  } catch (const CLI::CallForVersion& e) {
    return std::string(e.what()) + "\n";
  } catch (const CLI::ParseError& e) {
    throw UsageError(one_line(e.what()) + " (see --help)");
  }
  return {};
}

CLI::Validator not_negative() {
  return CLI::Validator(
      [](std::string& text) {
        // Tests only the first character, so "-0" is refused too.
        return text.compare(0, 1, "-") == 0 ? "Value " + text + " is negative" : std::string();
      },
      "NOT NEGATIVE");
}

CLI::Validator within_64_bits() {
  return CLI::Validator(
      [](std::string& text) {
        // strtoll sets errno only on failure, so a stale ERANGE would refuse a good number.
        // 9223372036854775807 passes; one more is too large.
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
        // 1e999 overflows to infinity here and is refused just as inf and nan are.
        const double value = std::strtod(text.c_str(), &end);
        // Text that is no number at all is left to the conversion's own message.
        return end != text.c_str() && !std::isfinite(value)
                   ? "Value " + text + " is not a finite number"
                   : std::string();
      },
      "FINITE", kFiniteName);
}

CLI::Option* add_port_option(CLI::App& app, std::uint16_t& port, const std::string& description) {
  // Checked as text before it is converted, so that 0 and 65536 get the range's message.
  return app.add_option("--port", port, description)
      ->option_text("PORT")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
}

}  // namespace tool
