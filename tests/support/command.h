// Runs a program to its end and keeps what it wrote, for tests of command-line tools.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct CommandResult {
  int status = -1;  // exit status; -signal when killed by one
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (a path) with `argv`. Standard error goes to a pipe, or to a pseudo-terminal
// when `err_on_terminal` (for output that behaves differently on a terminal). A run that takes
// longer than `timeout` is killed.
CommandResult run_command(const std::vector<std::string>& argv, bool err_on_terminal = false,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testing_support
