// The real viewer binary: what it prints on start-up and how it ends when it cannot start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/socket.h"
#include "support/error_line.h"
#include "support/frames.h"
#include "support/subprocess.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Subprocess;

const std::string kStartupLines =
    "\nInitialising Winsock...Initialised.\nSocket created.\nBind done\n";

class ViewerStartup : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ViewerStartup, PrintsExactlyFourLinesAndKeepsWaitingWhateverTheArguments) {
  std::vector<std::string> argv{FRAME_VIEWER_PATH};
  for (const auto& a : GetParam()) argv.push_back(a);
  Subprocess viewer(argv);
  EXPECT_EQ(viewer.read_until("Bind done\n", 10s), kStartupLines);
  // Nothing more is printed while it waits for datagrams, and it does not end by itself.
  EXPECT_FALSE(viewer.wait_exit(500ms));
  EXPECT_EQ(viewer.output(), kStartupLines);
}

INSTANTIATE_TEST_SUITE_P(Arguments, ViewerStartup,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"-p", "9999", "extra words"}));

// Where no window can open, the first frame ends the viewer with one line and status 1, instead
// of the imaging library aborting it.
struct NoWindow {
  const char* name;
  std::vector<std::string> env;  // "NAME" removes a variable
  const char* why;               // in the line on standard error
};

void PrintTo(const NoWindow& c, std::ostream* out) { *out << c.name; }

class ViewerWithoutWindow : public ::testing::TestWithParam<NoWindow> {};

TEST_P(ViewerWithoutWindow, EndsAtTheFirstFrameWithOneLineAndStatusOne) {
  std::vector<std::string> env = GetParam().env;
  for (const char* name : {"QT_QPA_PLATFORM", "XAUTHORITY"}) env.push_back(name);
  Subprocess viewer({FRAME_VIEWER_PATH}, env, true);
  ASSERT_EQ(viewer.read_until("Bind done\n", 10s), kStartupLines);
  EXPECT_FALSE(viewer.wait_exit(300ms)) << "it ended before a frame came";

  testing_support::LoopbackSender sender;
  const auto frame = testing_support::slices(testing_support::solid_frame(0xF800));
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        sender.send_all(frame);
        return !viewer.running();
      },
      10s));
  EXPECT_EQ(viewer.wait_exit(1s), 1);
  EXPECT_EQ(viewer.output(), kStartupLines);
  const std::string errors = viewer.errors();
  EXPECT_EQ(errors.rfind("frame-viewer: cannot open the window: ", 0), 0u) << errors;
  EXPECT_TRUE(testing_support::one_error_line(errors, "frame-viewer", GetParam().why));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ViewerWithoutWindow,
    ::testing::Values(NoWindow{"NoDisplay", {"DISPLAY", "WAYLAND_DISPLAY"}, "DISPLAY is not set"},
                      NoWindow{"WaylandOnly",
                               {"DISPLAY", "WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland",
                                "XDG_CURRENT_DESKTOP=KDE"},
                               "DISPLAY is not set"},
                      NoWindow{"NoServerAtDisplay", {"DISPLAY=:65000"}, "\":65000\""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ViewerStartupFailure, PortInUseEndsWithBindFailedAndStatusOne) {
  net::UdpSocket holder;
  ASSERT_FALSE(holder.open());
  ASSERT_FALSE(holder.bind({net::kAnyAddress, wire::RECEIVE_PORT}));

  Subprocess viewer({FRAME_VIEWER_PATH});
  EXPECT_EQ(viewer.wait_exit(10s), 1);
  EXPECT_EQ(
      viewer.output(),
      "\nInitialising Winsock...Initialised.\nSocket created.\nBind failed with error code : 98");
}

}  // namespace
