// What a companion program of this build prints for --version, for the tests of every program
// that has it.
#pragma once

#include <string>

namespace testing_support {

// Whether `out` is the one line `program` prints for --version: the project's version and the
// commit the sources are at (with "-dirty" or not), or "unknown commit" for sources without
// their git history. `why` gets what was expected, for the failure message.
bool is_version_line(const std::string& out, const std::string& program, std::string& why);

}  // namespace testing_support
