// What every companion program's command line does alike: each option that takes a real number
// refuses values that are not finite (nan is in no range, and inf never ends a wait), with one
// error line and status 2. The options are read from each program's --help, so that an option
// added later is tried too. --version names the version and the commit of the build, and --help
// ends with where the full documentation is.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/error_line.h"
#include "support/version_line.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandResult;
using testing_support::run_command;

struct Program {
  std::string name;
  std::string path;
  std::set<std::string> known;  // floating-point options it has today, at least
};

void PrintTo(const Program& p, std::ostream* out) { *out << p.name; }

// "framesender" for frame-sender: a test's name takes no '-'.
std::string test_name(const ::testing::TestParamInfo<Program>& info) {
  std::string name = info.param.name;
  name.erase(name.find('-'), 1);
  return name;
}

// The options whose value --help calls a number (a real number: "[a number from 0 to 1]").
std::set<std::string> floating_options(const std::string& help) {
  std::set<std::string> options;
  const std::regex option(R"(^\s*(--[a-z0-9-]+) .*\[a number)");
  std::smatch match;
  std::size_t start = 0;
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = help.substr(start, end - start);
    if (std::regex_search(line, match, option)) options.insert(match[1]);
  }
  return options;
}

class RealOptions : public ::testing::TestWithParam<Program> {};

TEST_P(RealOptions, RefuseValuesThatAreNotFinite) {
  const Program& p = GetParam();
  const CommandResult help = run_command({p.path, "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const std::set<std::string> options = floating_options(help.out);
  for (const auto& known : p.known) EXPECT_EQ(options.count(known), 1u) << known << help.out;
  for (const auto& option : options) {
    // nan passes any range check, inf one without a top. Every spelling of both is tried on the
    // shared check itself (tools_common_test).
    for (const std::string value : {"nan", "inf"}) {
      SCOPED_TRACE(option + " " + value);
      // An option that took the value would run on: the program is killed after 5 s.
      const CommandResult r = run_command({p.path, option, value}, false, 5s);
      EXPECT_TRUE(testing_support::refused(
          r, 2, p.name, option + ": Value " + value + " is not a finite number"));
    }
  }
}

class Documentation : public ::testing::TestWithParam<Program> {};

TEST_P(Documentation, VersionIsOneLineWithTheVersionAndTheCommitOfTheBuild) {
  const Program& p = GetParam();
  const CommandResult r = run_command({p.path, "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string why;
  EXPECT_TRUE(testing_support::is_version_line(r.out, p.name, why)) << why;
}

TEST_P(Documentation, HelpListsVersionAndEndsWithTheManualAndTheDocsPage) {
  const Program& p = GetParam();
  const CommandResult r = run_command({p.path, "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n  --version "), std::string::npos) << r.out;
  const std::string last =
      "\nFull documentation: man " + p.name + ", and docs/" + p.name + ".md in the sources.\n";
  ASSERT_GE(r.out.size(), last.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Documentation,
                         ::testing::Values(Program{"frame-sender", FRAME_SENDER_PATH, {}},
                                           Program{"frame-probe", FRAME_PROBE_PATH, {}},
                                           Program{"frame-hub", FRAME_HUB_PATH, {}}),
                         test_name);

INSTANTIATE_TEST_SUITE_P(Programs, RealOptions,
                         ::testing::Values(Program{"frame-sender",
                                                   FRAME_SENDER_PATH,
                                                   {"--fps", "--drop", "--duplicate", "--reorder",
                                                    "--malformed"}},
                                           Program{"frame-probe", FRAME_PROBE_PATH, {"--seconds"}}),
                         test_name);

}  // namespace
