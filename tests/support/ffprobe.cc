/*
 * Builds an ffprobe command line, with the caller's options ahead of the entries, format and
 * location, and runs it to its end with standard error on a pipe.
 */
#include "support/ffprobe.h"

namespace testing_support {

CommandResult ffprobe(const std::string& location, const std::string& entries,
                      const std::string& format, const std::vector<std::string>& options,
                      std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{"/usr/bin/ffprobe", "-v", "error"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-show_entries", entries, "-of", format, location});
  return run_command(argv, false, timeout);
}

}  // namespace testing_support
