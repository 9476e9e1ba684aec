// frame-probe beside the real viewer in a private X server: capture mode reports the stream and
// the viewer's kernel drops while the viewer is stopped; a recording replayed by frame-sender
// shows its last frame in the window, aligned.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "picture/convert_frame.h"
#include "sender/picture.h"
#include "sender/test_pattern.h"
#include "support/command.h"
#include "support/isolation.h"
#include "support/pictures.h"
#include "support/probe_output.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "support/viewer_in_xvfb.h"
#include "support/x_window.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::json_lines;
using testing_support::json_number;
using testing_support::run_command;
using testing_support::Subprocess;

const cv::Vec3b kRed(0, 0, 248);

using ProbeBesideViewer = testing_support::ViewerInXvfb;

TEST_F(ProbeBesideViewer, CaptureReportsTheStreamAndTheViewersKernelDrops) {
  if (!testing_support::root_in_private_network())
    GTEST_SKIP() << "capture needs root (CAP_NET_RAW), here in a private network namespace";
  Subprocess probe({FRAME_PROBE_PATH, "--capture", "lo", "--json"});
  ASSERT_NE(probe.read_until("\"interval\"", 10s).find("\"interval\""), std::string::npos);
  // A rate that even the sanitized build of the viewer keeps up with on a busy machine.
  const auto sender = start_sender({"--pattern", "solid:0xF800", "--fps", "60"});
  ASSERT_FALSE(window_when([](const cv::Mat& w) {
                 return testing_support::region_of(w, kRed).size() == cv::Size(640, 480);
               }).empty());
  auto streaming = [&] {
    for (const auto& line : json_lines(probe.output(), "interval"))
      if (json_number(line, "frames").value_or(0) >= 30) return true;
    return false;
  };
  ASSERT_TRUE(eventually(streaming, 10s)) << probe.output();
  // The viewer stops reading; its socket's buffer fills, and the kernel drops the rest: at 2340
  // datagrams a second, a thousand more within a second or two.
  auto drops_reported = [&] {
    double sum = 0;
    for (const auto& line : json_lines(probe.output(), "interval"))
      sum += json_number(line, "kernel_drops").value_or(0);
    return sum;
  };
  const double before = drops_reported();
  ASSERT_EQ(::kill(viewer_->pid(), SIGSTOP), 0);
  const bool dropped = eventually([&] { return drops_reported() > before + 1000; }, 10s);
  ASSERT_EQ(::kill(viewer_->pid(), SIGCONT), 0);
  EXPECT_TRUE(dropped) << probe.output();
  probe.stop();
  const auto summary = json_lines(probe.output(), "summary");
  ASSERT_EQ(summary.size(), 1u) << probe.output();
  EXPECT_GE(json_number(summary[0], "kernel_drops").value_or(0), drops_reported()) << summary[0];
  EXPECT_GT(json_number(summary[0], "frames").value_or(0), 0) << summary[0];
  // A clean stream breaks a frame in the capture only where the capture lost packets.
  if (json_number(summary[0], "broken").value_or(0) > 0) {
    EXPECT_GT(json_number(summary[0], "capture_missed").value_or(0), 0) << summary[0];
  }
  EXPECT_FALSE(testing_support::json_text(summary[0], "sender").empty()) << summary[0];
  EXPECT_EQ(testing_support::finding_kinds(probe.output()), std::vector<std::string>{})
      << probe.output();
  // The capture sees each datagram once, also on loopback: never more than were sent.
  for (const auto& line : json_lines(probe.output(), "interval"))
    EXPECT_LE(json_number(line, "datagrams").value_or(0), 1.2 * 60 * wire::SLICE_COUNT) << line;
  EXPECT_TRUE(viewer_->running());
}

// The recording is made before the viewer starts, on the port the viewer then takes.
class ReplayIntoViewer : public testing_support::ViewerInXvfb {
 protected:
  void SetUp() override {
    Subprocess probe({FRAME_PROBE_PATH, "--json", "--record", recording()});
    ASSERT_NE(probe.read_until("\"interval\"", 10s).find("\"interval\""), std::string::npos);
    const auto sent = run_command({FRAME_SENDER_PATH, "--pattern", "counter", "--frames", "30",
                                   "--fps", "30", "--drop", "0.01", "--seed", "4", "--quiet"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    probe.stop();
    ASSERT_EQ(json_lines(probe.output(), "summary").size(), 1u) << probe.output();
    testing_support::ViewerInXvfb::SetUp();
  }
  std::string recording() const { return folder_.file("stream.pcap"); }
  const testing_support::TempFolder folder_{"probe-replay"};
};

TEST_F(ReplayIntoViewer, WindowShowsTheRecordingsLastFrameAligned) {
  // The last complete frame of the recording, as the viewer draws it.
  const std::string frames = folder_.file("frames");
  const auto read = run_command(
      {FRAME_PROBE_PATH, "--read", recording(), "--json", "--export", frames, "--scale", "4"});
  ASSERT_EQ(read.status, 0) << read.err;
  const auto summary = json_lines(read.out, "summary");
  ASSERT_EQ(summary.size(), 1u) << read.out;
  const int complete = static_cast<int>(json_number(summary[0], "frames").value_or(0));
  ASSERT_GT(complete, 10) << summary[0];
  char name[32];
  std::snprintf(name, sizeof name, "/frame-%06d.png", complete);
  const cv::Mat last = cv::imread(frames + name, cv::IMREAD_COLOR);
  ASSERT_EQ(last.size(), cv::Size(640, 480));

  // Aligned: it is one of the sender's frames exactly, not a mix of two.
  bool one_of_the_senders = false;
  for (std::uint64_t k = 0; k < 30 && !one_of_the_senders; ++k) {
    sender::Frame frame = sender::to_frame(
        sender::draw_pattern(sender::Pattern{sender::Pattern::Kind::counter, 0}, k));
    cv::Mat rimg(120, 160, CV_8UC2, frame.data());
    picture::ShowBuffers buffers;
    picture::convert_and_scale(rimg, buffers);
    one_of_the_senders = cv::norm(buffers.scaled, last, cv::NORM_INF) == 0;
  }
  ASSERT_TRUE(one_of_the_senders);

  const auto replayed = run_command({FRAME_SENDER_PATH, "--replay", recording()});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_NE(replayed.err.find("replayed"), std::string::npos) << replayed.err;
  const cv::Mat window =
      window_when([&](const cv::Mat& w) { return !testing_support::find_exactly(w, last).empty(); },
                  [] {}, 10s);
  EXPECT_FALSE(testing_support::find_exactly(window, last).empty())
      << "the window does not show the last frame";
  EXPECT_TRUE(viewer_->running());
}

}  // namespace
