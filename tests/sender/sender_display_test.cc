// The real sender streaming to the real viewer in a private X server; the viewer's window read
// back as pixels.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "support/viewer_in_xvfb.h"
#include "support/x_window.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::fills_picture;
using testing_support::region_of;

// What OpenCV's 5-6-5 conversion shows for full-intensity channels.
const cv::Vec3b kRed(0, 0, 248), kGreen(0, 252, 0), kBlue(248, 0, 0), kBlack(0, 0, 0);

using SenderToViewer = testing_support::ViewerInXvfb;

// Every pixel of `area` in `window` is `colour`.
bool all_of(const cv::Mat& window, const cv::Rect& area, const cv::Vec3b& colour) {
  if ((area & cv::Rect(0, 0, window.cols, window.rows)) != area) return false;
  cv::Mat differs;
  cv::compare(window(area).reshape(1),
              cv::Mat(area.height, area.width, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2]))
                  .reshape(1),
              differs, cv::CMP_NE);
  return cv::countNonZero(differs) == 0;
}

TEST_F(SenderToViewer, SolidPatternFillsTheWindow) {
  const auto sender = start_sender({"--pattern", "solid:0xF800"});
  const cv::Mat window = window_when([](const cv::Mat& w) { return fills_picture(w, kRed); });
  ASSERT_FALSE(window.empty()) << "no window named test";
  EXPECT_EQ(region_of(window, kRed).size(), cv::Size(640, 480));
  EXPECT_TRUE(sender->running());
  EXPECT_TRUE(viewer_->running());
}

TEST_F(SenderToViewer, ColourBarsShowInOrder) {
  const auto sender = start_sender({"--pattern", "bars", "--fps", "60"});
  // Bars of 20 source columns become 80 window columns; bilinear scaling blends the two
  // columns at each edge, so the pure part of a bar is 76 to 80 columns wide.
  const cv::Vec3b bars[] = {{248, 252, 248}, {0, 252, 248}, {248, 252, 0}, kGreen,
                            {248, 0, 248},   kRed,          kBlue,         kBlack};
  // The white bar starts at the picture's left edge.
  auto bars_in_place = [&](const cv::Mat& w) {
    const cv::Rect white = region_of(w, bars[0]);
    for (int i = 0; i < 8; ++i) {
      const cv::Rect r = region_of(w, bars[i]);
      if (r.y != white.y || r.height != 480 || r.width < 76 || r.width > 80 ||
          std::abs(r.x + r.width / 2 - white.x - (80 * i + 40)) > 2)
        return false;
    }
    return true;
  };
  const cv::Mat window = window_when(bars_in_place);
  ASSERT_FALSE(window.empty()) << "no window named test";
  const cv::Rect white = region_of(window, bars[0]);
  for (int i = 0; i < 8; ++i) {
    const cv::Rect r = region_of(window, bars[i]);
    EXPECT_EQ(r.height, 480) << "bar " << i;
    EXPECT_EQ(r.y, white.y) << "bar " << i;
    EXPECT_NEAR(r.x + r.width / 2 - white.x, 80 * i + 40, 2) << "bar " << i;
  }
}

TEST_F(SenderToViewer, FaultsCostFramesButTheViewerShowsWholeOnes) {
  const auto sender = start_sender({"--pattern", "solid:0x07E0", "--drop", "0.01", "--duplicate",
                                    "0.01", "--reorder", "0.01", "--seed", "5", "--fps", "60"});
  const cv::Mat window = window_when([](const cv::Mat& w) { return fills_picture(w, kGreen); });
  EXPECT_TRUE(fills_picture(window, kGreen));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(fills_picture(ViewerInXvfb::window(), kGreen));
  EXPECT_TRUE(viewer_->running());
}

TEST_F(SenderToViewer, ImageFileIsLetterboxedIntoTheWindow) {
  const testing_support::TempFolder folder("sender-image");
  const std::string path = folder.file("wide.png");
  // 320x120, left half red, right half blue: fitted to 160x60 on rows 30..89 of the frame.
  cv::Mat picture(120, 320, CV_8UC3, cv::Scalar(0, 0, 255));
  picture(cv::Rect(160, 0, 160, 120)).setTo(cv::Scalar(255, 0, 0));
  ASSERT_TRUE(cv::imwrite(path, picture));

  const auto sender = start_sender({"--image", path, "--frames", "30"});
  EXPECT_EQ(sender->wait_exit(10s), 0);

  // Scaled 4x with bilinear blending of neighbouring rows and columns: red pure on picture
  // columns 0..317 and rows 122..357, blue on columns 322..639, black on rows 0..117 and
  // 362..479. A stretched picture would be red on all rows, a cropped one wider.
  auto letterboxed = [](const cv::Mat& w) {
    const cv::Rect red = region_of(w, kRed), blue = region_of(w, kBlue);
    return red.width == 318 && red.height == 236 && blue.x + blue.width - red.x == 640 &&
           blue.y == red.y && blue.height == red.height &&
           all_of(w, cv::Rect(red.x, red.y - 122, 640, 118), kBlack) &&
           all_of(w, cv::Rect(red.x, red.y + red.height + 4, 640, 118), kBlack);
  };
  const cv::Mat window = window_when(letterboxed);
  ASSERT_FALSE(window.empty()) << "no window named test";
  const cv::Rect red = region_of(window, kRed), blue = region_of(window, kBlue);
  EXPECT_EQ(red.size(), cv::Size(318, 236));
  EXPECT_EQ(blue.x + blue.width - red.x, 640);
  EXPECT_EQ(blue.y, red.y);
  EXPECT_TRUE(all_of(window, cv::Rect(red.x, red.y - 122, 640, 118), kBlack)) << "band above";
  EXPECT_TRUE(all_of(window, cv::Rect(red.x, red.y + red.height + 4, 640, 118), kBlack))
      << "band below";
  EXPECT_TRUE(viewer_->running());
}

}  // namespace
