// What the companion programs share about their command lines: a bad one ends the run with one
// line for the user and exit status 2.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "common/tool_error.h"

namespace tool {

// `text` as one line: line breaks become spaces, trailing spaces go. CLI11's messages may span
// several lines.
std::string one_line(std::string text);

// Parses argv with `app`. Returns the text to print before ending with status 0: the help when
// --help was given, the version line when --version was, else an empty string. A bad command
// line throws UsageError with CLI11's message on one line. Every floating-point option of `app`
// must carry finite(), and every option that takes a value a name for it (tool::name_values();
// std::logic_error otherwise, before anything is parsed); the help is made by HelpFormatter. Every
// program gets --version, and its help ends with where its full documentation is: the manual page
// and docs/<program>.md, named after the app's name.
std::string parse_or_help(CLI::App& app, int argc, const char* const* argv);

// What --version prints for `program`: "frame-hub 0.1.0 (commit 0123456789ab)", or with
// "(unknown commit)" (see common/build_version.h). One line, as help2man reads it.
std::string version_line(const std::string& program);

// Adds --port to `app`: a UDP port, 1 to 65535, read into `port`, whose value is the default.
CLI::Option* add_port_option(CLI::App& app, std::uint16_t& port, const std::string& description);

// For counts and indices. CLI11's own NonNegativeNumber names the largest double in its message.
CLI::Validator not_negative();

// For 64-bit whole numbers: CLI11 reads a number past the type's range as its largest value.
CLI::Validator within_64_bits();

// For real numbers, before a range: CLI11 reads nan and inf, and nan passes any range check. The
// one check of every floating-point option: parse_or_help() refuses an app that lacks it.
CLI::Validator finite();

}  // namespace tool
