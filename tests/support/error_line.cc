/*
 * Checks a finished command's output against the one-line error form, from the general to the
 * particular, so that the first mismatch is the one reported, with the text that caused it.
 */
#include "support/error_line.h"

#include <algorithm>

namespace testing_support {

::testing::AssertionResult one_error_line(const std::string& errors, const std::string& program,
                                          const std::string& message) {
  const std::string prefix = program + ": ";
  // An empty string counts zero line breaks and fails here, before back() would be called on it.
  if (std::count(errors.begin(), errors.end(), '\n') != 1 || errors.back() != '\n')
    return ::testing::AssertionFailure() << "not one line on standard error: " << errors;
  // Searching backwards from position 0 can match only at the start.
  if (errors.rfind(prefix, 0) != 0)
    return ::testing::AssertionFailure()
           << "the line does not start with '" << prefix << "': " << errors;
  if (errors.find(message) == std::string::npos)
    return ::testing::AssertionFailure() << "the line does not say '" << message << "': " << errors;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult refused(const CommandResult& result, int status,
                                   const std::string& program, const std::string& message) {
  // The status comes first, and its failure message carries standard error, which may explain it.
  if (result.status != status)
    return ::testing::AssertionFailure() << "exit status " << result.status << ", not " << status
                                         << "; standard error: " << result.err;
  if (!result.out.empty())
    return ::testing::AssertionFailure() << "standard output is not empty: " << result.out;
  return one_error_line(result.err, program, message);
}

}  // namespace testing_support
