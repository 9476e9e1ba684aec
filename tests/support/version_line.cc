#include "support/version_line.h"

#include <sys/stat.h>

#include <regex>

#include "support/command.h"

namespace testing_support {
namespace {

// `text` with the characters that a regular expression gives a meaning escaped.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// "commit <the sources' commit>", or "unknown commit" for sources without their history.
std::string expected_commit() {
  struct stat status {};
  // As cmake/build_version.cmake decides, with the git that the build found.
  if (std::string(GIT_PATH).empty() || stat(FRAME_SOURCE_DIR "/.git", &status) != 0)
    return "unknown commit";
  const CommandResult head =
      run_command({GIT_PATH, "-C", FRAME_SOURCE_DIR, "rev-parse", "--short=12", "HEAD"});
  if (head.status != 0) return "unknown commit";
  return "commit " + head.out.substr(0, head.out.find('\n')) + "(-dirty)?";
}

}  // namespace

bool is_version_line(const std::string& out, const std::string& program, std::string& why) {
  const std::string pattern =
      literal(program + " " + PROJECT_VERSION + " (") + expected_commit() + "\\)\n";
  why = "expected a line that matches " + pattern + ", got \"" + out + "\"";
  return std::regex_match(out, std::regex(pattern));
}

}  // namespace testing_support
