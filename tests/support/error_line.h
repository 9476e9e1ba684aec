// What a command-line program says when it refuses or fails: one line on standard error,
// "<program>: <why>", read back by tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/command.h"

namespace testing_support {

// Whether `errors` is exactly one line, ended by a line break, that starts with "<program>: " and
// holds `message`.
::testing::AssertionResult one_error_line(const std::string& errors, const std::string& program,
                                          const std::string& message);

// Whether `result` is a refusal: exit status `status`, nothing on standard output, and one error
// line as above.
::testing::AssertionResult refused(const CommandResult& result, int status,
                                   const std::string& program, const std::string& message);

}  // namespace testing_support
