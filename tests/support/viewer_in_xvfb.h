// A fixture for tests of the real viewer: a private X server with the viewer started in it and
// waiting for frames. Test programs that use it define FRAME_VIEWER_PATH, and FRAME_SENDER_PATH
// to start senders. A fixture derived from it may start another viewer (for example the Windows
// one under wine) by overriding viewer_command().
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "support/frames.h"
#include "support/subprocess.h"
#include "support/x_window.h"
#include "support/xvfb.h"

namespace testing_support {

// The window holds the 640x480 picture somewhere below the toolbar of OpenCV's Qt window, so
// places are compared relative to the picture, never to the window. An empty `window` (none yet)
// shows nothing.

// Whether the whole picture in `window` is `colour`.
inline bool fills_picture(const cv::Mat& window, const cv::Vec3b& colour) {
  return !window.empty() && region_of(window, colour).size() == cv::Size(640, 480);
}

// Whether `window` shows a frame whose rows 0..59 are `top` and rows 60..119 `bottom`, aligned:
// scaled by 4 with bilinear blending of rows 59 and 60, window rows 0..237 are pure `top` and
// 242..479 pure `bottom`. A frame shifted by one slice moves that boundary by 12 rows.
inline bool shows_halves(const cv::Mat& window, const cv::Vec3b& top, const cv::Vec3b& bottom) {
  if (window.empty()) return false;
  const cv::Rect t = region_of(window, top), b = region_of(window, bottom);
  return t.size() == cv::Size(640, 238) && b.size() == cv::Size(640, 238) && b.y - t.y == 242 &&
         b.x == t.x;
}

class ViewerInXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer_env_.push_back(xvfb_.env());
    viewer_ = std::make_unique<Subprocess>(viewer_command(), viewer_env_);
    // Not the line end: the Windows console's is CR LF. A viewer under wine may take many
    // seconds to start on a busy machine.
    ASSERT_NE(viewer_->read_until("Bind done", std::chrono::seconds(60)).find("Bind done"),
              std::string::npos);
  }

  // The command that starts the viewer; it gets the X server's DISPLAY.
  virtual std::vector<std::string> viewer_command() const { return {FRAME_VIEWER_PATH}; }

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

// The viewer fed frames by the test itself, over loopback.
class ViewerFedByTest : public ViewerInXvfb {
 protected:
  // Sends `frame` again before every look until the window satisfies `shown` or 20 s pass;
  // returns the last capture of the window.
  template <typename Shown>
  cv::Mat stream_until(const Frame& frame, Shown shown) {
    const auto datagrams = slices(frame);
    return window_when(shown, [&] { sender_.send_all(datagrams); });
  }

  cv::Mat stream_until_solid(const Frame& frame, const cv::Vec3b& colour) {
    return stream_until(frame, [&](const cv::Mat& w) { return fills_picture(w, colour); });
  }

  LoopbackSender sender_;
};

}  // namespace testing_support
