// The real viewer binary: what it prints on start-up and how it ends when it cannot start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/socket.h"
#include "intake/wire_format.h"
#include "support/subprocess.h"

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
