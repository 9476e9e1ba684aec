/*
 * Runs Chromium once on a page and gathers what the run leaves behind: the screenshot, read back
 * from its file, and the dumped document, error output and exit status from run_command().
 */
#include "support/chromium.h"

#include <chrono>

#include <opencv2/imgcodecs.hpp>

#include "support/command.h"

namespace testing_support {

PageLook look_with_chromium(const std::string& chromium, const std::string& url,
                            const std::string& shot_path, const std::string& profile,
                            const std::vector<std::string>& flags) {
  std::vector<std::string> argv{chromium,
                                "--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--user-data-dir=" + profile,
                                "--no-first-run",
                                "--force-device-scale-factor=1",
                                "--force-color-profile=srgb",
                                "--hide-scrollbars",
                                "--window-size=1400,1000",
                                "--virtual-time-budget=4000",
                                "--screenshot=" + shot_path,
                                "--dump-dom"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(url);
  // The 90 s are real time; the budget of 4000 ms above is the page's virtual time, which need not
  // keep pace with the clock.
  const CommandResult result = run_command(argv, false, std::chrono::seconds(90));
  // imread returns an empty image instead of throwing when it cannot read the file, so the error
  // output and status still reach the test.
  return PageLook{cv::imread(shot_path, cv::IMREAD_COLOR), result.out, result.err, result.status};
}

}  // namespace testing_support
