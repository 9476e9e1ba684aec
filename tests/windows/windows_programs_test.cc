// The Windows programs of the cross build under wine, with the Linux programs on the other end:
// what the Windows viewer prints, its window in a private X server read back as pixels, Winsock's
// way with over-long datagrams, and the Windows sender. Every test process runs in a network
// namespace of its own when it may, with a wine prefix of its own (see support/wine.h).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "net/socket.h"
#include "support/command.h"
#include "support/frames.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "support/version_line.h"
#include "support/viewer_in_xvfb.h"
#include "support/wine.h"
#include "support/x_window.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using testing_support::fills_picture;
using testing_support::Frame;
using testing_support::region_of;
using testing_support::Subprocess;
using testing_support::without_crlf;

const cv::Vec3b kRed(0, 0, 248), kGreen(0, 252, 0), kBlue(248, 0, 0);
const cv::Size kShown(640, 480);

testing_support::WinePrefix& wine() {
  static testing_support::WinePrefix prefix(WINE_RUN, WINE_TEMPLATE_PREFIX);
  return prefix;
}

TEST(WindowsViewerStartup, PrintsExactlyFourLinesAndKeepsWaiting) {
  Subprocess viewer(wine().command(FRAME_VIEWER_EXE));
  viewer.read_until("Bind done", 60s);
  // Nothing more is printed while it waits for datagrams, and it does not end by itself.
  EXPECT_FALSE(viewer.wait_exit(1s));
  EXPECT_EQ(without_crlf(viewer.output()),
            "\nInitialising Winsock...Initialised.\nSocket created.\nBind done\n");
}

TEST(WindowsViewerStartup, PortInUseEndsWithBindFailed10048AndStatusOne) {
  net::UdpSocket holder;
  ASSERT_FALSE(holder.open());
  ASSERT_FALSE(holder.bind({net::kAnyAddress, wire::RECEIVE_PORT}));

  Subprocess viewer(wine().command(FRAME_VIEWER_EXE));
  EXPECT_EQ(viewer.wait_exit(60s), 1);
  EXPECT_EQ(without_crlf(viewer.output()),
            "\nInitialising Winsock...Initialised.\nSocket created.\n"
            "Bind failed with error code : 10048");
}

class WindowsViewer : public testing_support::ViewerFedByTest {
 protected:
  std::vector<std::string> viewer_command() const override {
    return wine().command(FRAME_VIEWER_EXE);
  }
};

struct Colour {
  const char* name;
  const char* pattern;
  cv::Vec3b bgr;
};

void PrintTo(const Colour& c, std::ostream* out) { *out << c.name; }

class WindowsViewerColours : public WindowsViewer, public ::testing::WithParamInterface<Colour> {};

TEST_P(WindowsViewerColours, FramesFromTheLinuxSenderFillTheWindowInTheRightColour) {
  const Colour c = GetParam();
  const auto sender = start_sender({"--pattern", c.pattern});
  const cv::Mat window = window_when([&](const cv::Mat& w) { return fills_picture(w, c.bgr); });
  ASSERT_FALSE(window.empty()) << "no window named test";
  EXPECT_EQ(region_of(window, c.bgr).size(), kShown);
  EXPECT_EQ(testing_support::count_windows(xvfb_.display(), "test"), 1);
  EXPECT_TRUE(viewer_->running());
}

INSTANTIATE_TEST_SUITE_P(Patterns, WindowsViewerColours,
                         ::testing::Values(Colour{"Red", "solid:0xF800", kRed},
                                           Colour{"Green", "solid:0x07E0", kGreen},
                                           Colour{"Blue", "solid:0x001F", kBlue}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(WindowsViewer, LostDatagramIsSurvivedAndLaterFramesAreAligned) {
  ASSERT_TRUE(
      fills_picture(stream_until_solid(testing_support::solid_frame(0x07E0), kGreen), kGreen));

  const Frame halves = testing_support::halves_frame(0xF800, 0x001F);
  auto damaged = testing_support::slices(halves);
  damaged.erase(damaged.begin() + 10);
  sender_.send_all(damaged);

  const cv::Mat window = stream_until(
      halves, [](const cv::Mat& w) { return testing_support::shows_halves(w, kRed, kBlue); });
  EXPECT_TRUE(testing_support::shows_halves(window, kRed, kBlue))
      << "red " << region_of(window, kRed) << ", blue " << region_of(window, kBlue);
  EXPECT_TRUE(viewer_->running());
}

// Winsock fails the receive of a datagram longer than the buffer with WSAEMSGSIZE, where POSIX
// truncates it: the viewer must drop it, not end, and not count it as a slice.
TEST_F(WindowsViewer, OverLongDatagramsInTheMiddleOfAFrameAreDropped) {
  ASSERT_TRUE(
      fills_picture(stream_until_solid(testing_support::solid_frame(0x07E0), kGreen), kGreen));

  const auto red = testing_support::slices(testing_support::solid_frame(0xF800));
  const testing_support::Datagram junk1002(1002, 0x1f), junk65507(65507, 0x1f);
  const cv::Mat window = window_when([](const cv::Mat& w) { return fills_picture(w, kRed); },
                                     [&] {
                                       for (std::size_t i = 0; i < red.size(); ++i) {
                                         if (i == 5) sender_.send(junk1002);
                                         if (i == 20) sender_.send(junk65507);
                                         sender_.send(red[i]);
                                       }
                                     });
  EXPECT_EQ(region_of(window, kRed).size(), kShown);
  EXPECT_TRUE(viewer_->running());
}

// The Linux viewer, fed by the Windows sender.
using WindowsSender = testing_support::ViewerInXvfb;

TEST_F(WindowsSender, PatternShowsInTheLinuxViewer) {
  Subprocess sender(wine().command(FRAME_SENDER_EXE, {"--pattern", "solid:0x001F", "--quiet"}));
  const cv::Mat window =
      window_when([](const cv::Mat& w) { return fills_picture(w, kBlue); }, [] {}, 60s);
  ASSERT_FALSE(window.empty()) << "no window named test";
  EXPECT_EQ(region_of(window, kBlue).size(), kShown);
  EXPECT_TRUE(sender.running());
}

// BMP needs no image library; PNG comes from the libpng built into the Windows OpenCV.
TEST_F(WindowsSender, BmpAndPngImagesShowInTheLinuxViewer) {
  const testing_support::TempFolder folder("windows-sender");
  for (const auto& [name, bgr] : {std::pair{"red.bmp", kRed}, std::pair{"green.png", kGreen}}) {
    const std::string path = folder.file(name);
    ASSERT_TRUE(cv::imwrite(path, cv::Mat(120, 160, CV_8UC3, cv::Scalar(bgr))));
    Subprocess sender(wine().command(FRAME_SENDER_EXE, {"--image", path, "--quiet"}));
    const cv::Mat window =
        window_when([&](const cv::Mat& w) { return fills_picture(w, bgr); }, [] {}, 60s);
    EXPECT_EQ(region_of(window, bgr).size(), kShown) << name;
    EXPECT_TRUE(sender.running()) << name;
  }
}

TEST(WindowsSenderVersion, IsOneLineWithTheVersionAndTheCommitOfTheBuild) {
  const auto result =
      testing_support::run_command(wine().command(FRAME_SENDER_EXE, {"--version"}), false, 60s);
  EXPECT_EQ(result.status, 0);
  std::string why;
  EXPECT_TRUE(testing_support::is_version_line(without_crlf(result.out), "frame-sender", why))
      << why;
}

struct UnavailableSource {
  const char* name;
  std::vector<std::string> args;
  const char* error;
};

void PrintTo(const UnavailableSource& s, std::ostream* out) { *out << s.name; }

class WindowsSenderSources : public ::testing::TestWithParam<UnavailableSource> {};

TEST_P(WindowsSenderSources, GetOneErrorLineAndStatusTwo) {
  std::vector<std::string> args = GetParam().args;
  // An existing file, so that only the source itself can be refused.
  for (auto& a : args)
    if (a == "FILE") a = std::string(FRAME_SENDER_EXE);
  const auto result =
      testing_support::run_command(wine().command(FRAME_SENDER_EXE, args), false, 60s);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(without_crlf(result.err), std::string("frame-sender: ") + GetParam().error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowsSenderSources,
    ::testing::Values(
        UnavailableSource{"NoCamera", {"--camera", "0"}, "cannot open camera 0"},
        UnavailableSource{"Video",
                          {"--video", "FILE"},
                          "--video is not available on Windows: this build reads no video files"},
        UnavailableSource{"Replay",
                          {"--replay", "FILE"},
                          "--replay is not available on Windows: this build reads no captures"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
