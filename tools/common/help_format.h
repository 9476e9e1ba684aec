// How the companion programs' --help lists their options, and with it their manual pages, which
// help2man makes from it: each option with the name of its value, then its description, its
// range and its default in words, "--port PORT  UDP port [1 to 65535, default: 2015]", instead of
// CLI11's own "--port UINT:INT in [1 - 65535]=2015" and its lists of needed and excluded options
// (a description says "With --export:" where that matters).
#pragma once

#include <map>
#include <string>

#include <CLI/CLI.hpp>

namespace tool {

// CLI11's formatter with the option's part of each line made as above. The value's name is the
// option's option_text(); a real-number option's range reads "a number from A to B", so that a
// user knows it takes fractions.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_option_desc(const CLI::Option* option) const override;
};

// Names the values of `app`'s options in its help, by option name ("--port" to "PORT"). Throws
// std::logic_error for a name that is no option of `app`.
void name_values(CLI::App& app, const std::map<std::string, std::string>& names);

// Throws std::logic_error naming the first option of `app` that takes a value and has no name
// for it: every such option is named, so that no help line falls back to CLI11's type names.
void check_values_named(const CLI::App& app);

}  // namespace tool
