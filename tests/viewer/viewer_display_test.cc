// The real viewer in a private X server, fed over loopback UDP, its window read back as pixels.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/subprocess.h"
#include "support/viewer_in_xvfb.h"
#include "support/x_window.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Frame;
using testing_support::region_of;
using testing_support::slices;

const cv::Size kShown(640, 480);

using ViewerDisplay = testing_support::ViewerFedByTest;

struct Colour {
  const char* name;
  std::uint16_t word;
  cv::Vec3b bgr;  // what OpenCV's 5-6-5 conversion makes of the word
};

void PrintTo(const Colour& c, std::ostream* out) { *out << c.name; }

class ViewerColours : public ViewerDisplay, public ::testing::WithParamInterface<Colour> {};

TEST_P(ViewerColours, ShowsTheFrameAt640x480InTheRightColour) {
  const Colour c = GetParam();
  const cv::Mat window = stream_until_solid(testing_support::solid_frame(c.word), c.bgr);
  ASSERT_FALSE(window.empty()) << "no window named test";
  EXPECT_EQ(region_of(window, c.bgr).size(), kShown);
  EXPECT_EQ(testing_support::count_windows(xvfb_.display(), "test"), 1);
  EXPECT_TRUE(viewer_->running());
}

INSTANTIATE_TEST_SUITE_P(Words, ViewerColours,
                         ::testing::Values(Colour{"Red", 0xF800, {0, 0, 248}},
                                           Colour{"Green", 0x07E0, {0, 252, 0}},
                                           Colour{"Blue", 0x001F, {248, 0, 0}},
                                           Colour{"Black", 0x0000, {0, 0, 0}}),
                         [](const auto& p) { return std::string(p.param.name); });

// The window is painted by Qt's raster painter: Qt's GL integration would only load the
// system's OpenGL driver (under Xvfb, Mesa's software renderer and LLVM). A user who sets
// QT_XCB_GL_INTEGRATION keeps the choice.
struct GlIntegration {
  const char* name;
  std::vector<std::string> env;
  bool loaded;
};

void PrintTo(const GlIntegration& c, std::ostream* out) { *out << c.name; }

class ViewerGl : public ViewerDisplay, public ::testing::WithParamInterface<GlIntegration> {
 protected:
  ViewerGl() { viewer_env_ = GetParam().env; }
};

// Whether the process has Qt's GL integration plugin (of its X platform) in memory.
bool maps_gl_integration(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/xcbglintegrations/") != std::string::npos) return true;
  return false;
}

TEST_P(ViewerGl, LoadsQtsGlIntegrationOnlyWhenTheUserAsks) {
  const cv::Vec3b red(0, 0, 248);
  ASSERT_FALSE(stream_until_solid(testing_support::solid_frame(0xF800), red).empty());
  EXPECT_EQ(region_of(window(), red).size(), kShown);
  EXPECT_EQ(maps_gl_integration(viewer_->pid()), GetParam().loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ViewerGl,
    ::testing::Values(GlIntegration{"ByDefault", {"QT_XCB_GL_INTEGRATION"}, false},
                      GlIntegration{"SetByTheUser", {"QT_XCB_GL_INTEGRATION=xcb_glx"}, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ViewerDisplay, NoWindowBeforeTheFirstFrame) {
  EXPECT_FALSE(eventually(
      [&] { return testing_support::count_windows(xvfb_.display(), "test") > 0; }, 500ms));
}

TEST_F(ViewerDisplay, LostDatagramIsSurvivedAndLaterFramesAreAligned) {
  const cv::Vec3b red(0, 0, 248), blue(248, 0, 0), green(0, 252, 0);
  ASSERT_FALSE(stream_until_solid(testing_support::solid_frame(0x07E0), green).empty());

  const Frame halves = testing_support::halves_frame(0xF800, 0x001F);
  auto damaged = slices(halves);
  damaged.erase(damaged.begin() + 10);
  sender_.send_all(damaged);

  const cv::Mat window = stream_until(
      halves, [&](const cv::Mat& w) { return testing_support::shows_halves(w, red, blue); });
  const cv::Rect r = region_of(window, red), b = region_of(window, blue);
  EXPECT_EQ(r.size(), cv::Size(640, 238));
  EXPECT_EQ(b.size(), cv::Size(640, 238));
  EXPECT_EQ(b.y - r.y, 242);
  EXPECT_EQ(region_of(window, green), cv::Rect()) << "the earlier frame is still shown";
  EXPECT_TRUE(viewer_->running());
}

}  // namespace
