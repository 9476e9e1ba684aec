// What the companion programs share about their command lines: a bad one ends the run with one
// line for the user and exit status 2.
#pragma once

#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

namespace tool {

// A command line that cannot be carried out (a bad option, a file that cannot be read, ...);
// what() is the one line the user gets.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `text` as one line: line breaks become spaces, trailing spaces go. CLI11's messages may span
// several lines.
std::string one_line(std::string text);

// Parses argv with `app`. Returns the help text when --help was given, else an empty string;
// a bad command line throws UsageError with CLI11's message on one line.
std::string parse_or_help(CLI::App& app, int argc, const char* const* argv);

// For counts and indices. CLI11's own NonNegativeNumber names the largest double in its message.
CLI::Validator not_negative();

// For 64-bit whole numbers: CLI11 reads a number past the type's range as its largest value.
CLI::Validator within_64_bits();

// For real numbers, before a range: CLI11 reads nan and inf, and nan passes any range check.
CLI::Validator finite();

}  // namespace tool
