// A page as Debian's headless Chromium shows it, for tests of what a browser user sees.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace testing_support {

struct PageLook {
  cv::Mat shot;     // the window, 1400x1000 (empty when Chromium made no screenshot)
  std::string dom;  // the document as it then was
  std::string err;  // what Chromium said on standard error
  int status = -1;  // Chromium's exit status
};

// Loads `url` in headless Chromium (the browser at `chromium`, with the profile folder `profile`)
// and looks after a few seconds of page time: the screenshot, kept at `shot_path`, and the
// document. The window is wide enough for two cameras side by side at 4x, at one device pixel per
// CSS pixel and with sRGB colours as the canvas holds them. `flags`: more of Chromium's options.
PageLook look_with_chromium(const std::string& chromium, const std::string& url,
                            const std::string& shot_path, const std::string& profile,
                            const std::vector<std::string>& flags = {});

}  // namespace testing_support
