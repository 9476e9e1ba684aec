// A fixture for tests of the real viewer: a private X server with the viewer started in it and
// waiting for frames. Test programs that use it define FRAME_VIEWER_PATH, and FRAME_SENDER_PATH
// to start senders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "support/subprocess.h"
#include "support/x_window.h"
#include "support/xvfb.h"

namespace testing_support {

class ViewerInXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer_env_.push_back(xvfb_.env());
    viewer_ =
        std::make_unique<Subprocess>(std::vector<std::string>{FRAME_VIEWER_PATH}, viewer_env_);
    ASSERT_NE(viewer_->read_until("Bind done\n", std::chrono::seconds(10)).find("Bind done"),
              std::string::npos);
  }

  // The viewer's window "test" as it is now; empty while there is none.
  cv::Mat window() const { return capture_window(xvfb_.display(), "test"); }

  // The window once it satisfies `shown`, or its last capture after `timeout`. `each` runs before
  // every look, for example to send a frame again.
  template <typename Shown, typename Each>
  cv::Mat window_when(Shown shown, Each each,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    cv::Mat last;
    eventually(
        [&] {
          each();
          last = window();
          return !last.empty() && shown(last);
        },
        timeout);
    return last;
  }
  template <typename Shown>
  cv::Mat window_when(Shown shown) const {
    return window_when(shown, [] {});
  }

#ifdef FRAME_SENDER_PATH
  // Starts frame-sender with `args`, without its status line.
  static std::unique_ptr<Subprocess> start_sender(std::vector<std::string> args) {
    args.insert(args.begin(), FRAME_SENDER_PATH);
    args.push_back("--quiet");
    return std::make_unique<Subprocess>(args);
  }
#endif

  Xvfb xvfb_;
  // The viewer's environment beyond the test's own and DISPLAY, as Subprocess takes it; a
  // derived fixture may add to it before SetUp.
  std::vector<std::string> viewer_env_;
  std::unique_ptr<Subprocess> viewer_;
};

}  // namespace testing_support
