// The real viewer in a private X server under a hostile network: a long stream with every kind
// of fault from the real sender plus a second sender, then a flood. Afterwards the viewer must
// still run, must not have grown, and must show a clean stream aligned again at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "common/udp_table.h"
#include "support/frames.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "support/viewer_in_xvfb.h"
#include "support/x_window.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::fills_picture;
using testing_support::Frame;
using testing_support::halves_frame;
using testing_support::region_of;
using testing_support::shows_halves;
using testing_support::slices;

const cv::Vec3b kRed(0, 0, 248), kBlue(248, 0, 0), kGreen(0, 252, 0);

// Resident memory of a process in KiB, from /proc.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      break;
    }
    status.ignore(1 << 12, '\n');
  }
  return value;
}

// A datagram of `size` bytes whose payload is green pixels (0x07E0), a colour the tests never
// send from the followed sender.
std::vector<std::uint8_t> green_datagram(std::size_t size) {
  std::vector<std::uint8_t> datagram(size, 0xE0);
  for (std::size_t i = 2; i < size; i += 2) datagram[i] = 0x07;
  return datagram;
}

class ViewerUnderFire : public testing_support::ViewerInXvfb {
 protected:
  // A 160x120 picture with the top half red and the bottom half blue, for --image.
  std::string halves_picture() {
    cv::Mat picture(120, 160, CV_8UC3, cv::Scalar(0, 0, 255));
    picture(cv::Rect(0, 60, 160, 60)).setTo(cv::Scalar(255, 0, 0));
    const std::string path = folder_.file("halves.png");
    EXPECT_TRUE(cv::imwrite(path, picture));
    return path;
  }
  const testing_support::TempFolder folder_{"viewer-under-fire"};
};

TEST_F(ViewerUnderFire, SoakWithEveryFaultThenACleanStreamIsAlignedAtOnce) {
  // Warm up: the first window opening allocates most of what the viewer will ever hold.
  auto warm_up = start_sender({"--image", halves_picture(), "--fps", "30", "--frames", "30"});
  ASSERT_TRUE(eventually([&] { return shows_halves(window(), kRed, kBlue); }, 20s));
  ASSERT_EQ(warm_up->wait_exit(20s), 0);
  const long rss_before = resident_kib(viewer_->pid());

  // The faulty stream comes from a new sender, which takes over after the warm-up sender's
  // 2 s of silence.
  std::this_thread::sleep_for(2100ms);
  auto soak = start_sender({"--pattern", "counter", "--fps", "250", "--frames", "2500", "--drop",
                            "0.02", "--duplicate", "0.02", "--reorder", "0.02", "--malformed",
                            "0.05", "--seed", "7"});
  // Only once the viewer follows the faulty sender: the first of two new senders to arrive
  // would be followed.
  ASSERT_TRUE(eventually([&] { return !shows_halves(window(), kRed, kBlue); }, 10s))
      << "the faulty stream was never shown";
  // A second sender that keeps injecting datagrams of every awkward size and of full-size
  // slices painted green, which must never reach the window.
  net::UdpSocket stranger;
  ASSERT_FALSE(stranger.open());
  const std::vector<std::size_t> sizes{0, 1, 401, 402, 1001, 1002, 2000, 65507};
  const auto junk = green_datagram(65507);
  int injected = 0;
  while (soak->running()) {
    for (const std::size_t size : sizes)
      ASSERT_FALSE(stranger.send_to(junk.data(), size, {net::kLoopbackAddress, 2015}));
    injected += static_cast<int>(sizes.size());
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(soak->wait_exit(1s), 0);
  ASSERT_TRUE(viewer_->running()) << "the viewer died under the faulty stream";
  EXPECT_EQ(region_of(window(), kGreen), cv::Rect()) << "a stranger's datagrams were shown";
  const long rss_after = resident_kib(viewer_->pid());

  // A clean stream, after the faulty sender's 2 s of silence: frame k has its own top colour, so
  // the window tells which frame it shows.
  std::this_thread::sleep_for(2100ms);
  testing_support::LoopbackSender clean;
  const std::vector<std::pair<std::uint16_t, cv::Vec3b>> tops{
      {0xF800, kRed}, {0xFFE0, {0, 252, 248}}, {0xF81F, {248, 0, 248}}, {0x07FF, {248, 252, 0}}};
  int aligned_at = -1;
  for (std::size_t k = 0; k < tops.size() && aligned_at < 0; ++k) {
    clean.send_all(slices(halves_frame(tops[k].first, 0x001F)));
    if (eventually([&] { return shows_halves(window(), tops[k].second, kBlue); }, 2s))
      aligned_at = static_cast<int>(k);
  }
  RecordProperty("datagrams_injected_by_stranger", injected);
  RecordProperty("rss_kib_before", static_cast<int>(rss_before));
  RecordProperty("rss_kib_after", static_cast<int>(rss_after));
  RecordProperty("clean_frames_until_aligned", aligned_at + 1);
  std::printf(
      "stranger datagrams %d, RSS %ld KiB before, %ld KiB after, aligned at clean frame %d\n",
      injected, rss_before, rss_after, aligned_at + 1);
  ASSERT_GE(aligned_at, 0) << "no clean frame was shown aligned";
  EXPECT_LE(aligned_at, 1) << "more than two frames until aligned";
#ifndef FRAME_VIEWER_SANITIZED
  EXPECT_LT(rss_after - rss_before, 8 * 1024) << "memory grew under the faulty stream";
#else
  // AddressSanitizer keeps freed blocks in quarantine (256 MiB by default) to catch use after
  // free, so a sanitized viewer grows by what it frees for each frame until the quarantine is
  // full; the bound is checked by the normal build of this test.
#endif
  EXPECT_TRUE(viewer_->running());
}

TEST_F(ViewerUnderFire, FloodFromAnotherSenderIsRiddenOutAndTheStreamRealigns) {
  // The stream: 30 frames a second, top half `top`, bottom half blue, so that the window tells
  // whether the viewer still follows it.
  std::atomic<std::uint16_t> top{0xF800};
  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    net::UdpSocket socket;
    if (socket.open()) return;
    for (auto due = std::chrono::steady_clock::now(); streaming; due += 33ms) {
      for (const auto& d : slices(halves_frame(top, 0x001F)))
        (void)socket.send_to(d.data(), d.size(), {net::kLoopbackAddress, wire::RECEIVE_PORT});
      std::this_thread::sleep_until(due);
    }
  });
  const struct Stop {
    std::atomic<bool>& streaming;
    std::thread& stream;
    ~Stop() {
      streaming = false;
      stream.join();
    }
  } stop{streaming, stream};
  ASSERT_TRUE(eventually([&] { return shows_halves(window(), kRed, kBlue); }, 20s));

  // As fast as one socket can send, for three seconds: full-size slices painted green.
  net::UdpSocket flood;
  ASSERT_FALSE(flood.open());
  const auto green = green_datagram(1001);
  const auto end = std::chrono::steady_clock::now() + 3s;
  long flooded = 0;
  bool green_seen = false;
  while (std::chrono::steady_clock::now() < end && flooded < 5'000'000) {
    for (int i = 0; i < 1000; ++i)
      (void)flood.send_to(green.data(), green.size(), {net::kLoopbackAddress, 2015});
    flooded += 1000;
    if (flooded % 50000 == 0) green_seen = green_seen || region_of(window(), kGreen).area() > 0;
  }
  // From now on the stream's picture is another: only a viewer that still follows the stream,
  // aligned, shows it.
  const cv::Vec3b kYellow(0, 252, 248);
  top = 0xFFE0;
  const auto flood_end = std::chrono::steady_clock::now();
  ASSERT_TRUE(viewer_->running()) << "the viewer died under the flood";
  ASSERT_TRUE(eventually([&] { return shows_halves(window(), kYellow, kBlue); }, 10s))
      << "the stream was not shown aligned after the flood";
  const auto realigned_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - flood_end)
                                .count();
  green_seen = green_seen || region_of(window(), kGreen).area() > 0;
  EXPECT_FALSE(green_seen) << "the flood's datagrams were shown";
  RecordProperty("flood_datagrams", static_cast<int>(flooded));
  RecordProperty("ms_until_new_picture_aligned_after_flood", static_cast<int>(realigned_ms));
  std::printf(
      "flooded %ld datagrams in 3 s; the stream's new picture shown aligned %lld ms after "
      "the flood\n",
      flooded, static_cast<long long>(realigned_ms));
}

// A second sender appears while the viewer is held up (a busy desktop, a debugger): its
// datagrams wait in the backlog behind the followed sender's, which never paused for 2 s. The
// viewer must go on showing the followed sender, whose datagrams the kernel partly drops while
// the buffer is full.
TEST_F(ViewerUnderFire, SecondSenderMeetingAStalledViewerDoesNotTakeOver) {
  auto red = start_sender({"--pattern", "solid:0xF800", "--fps", "30"});
  ASSERT_TRUE(eventually([&] { return fills_picture(window(), kRed); }, 20s));
  // The followed sender pauses for a moment so that the viewer takes all it sent; the second
  // sender's first datagram is then the first in the backlog.
  ::kill(red->pid(), SIGSTOP);
  std::this_thread::sleep_for(300ms);
  ::kill(viewer_->pid(), SIGSTOP);
  auto green = start_sender({"--pattern", "solid:0x07E0", "--fps", "60"});
  ASSERT_TRUE(eventually(
      [] {
        const auto sockets = tool::udp_sockets_on(wire::RECEIVE_PORT);
        return sockets && !sockets->empty() && sockets->front().queued > 0;
      },
      10s))
      << "the second sender sent nothing";
  ::kill(red->pid(), SIGCONT);
  std::this_thread::sleep_for(3s);
  ::kill(viewer_->pid(), SIGCONT);

  const auto resumed = std::chrono::steady_clock::now();
  bool green_seen = false, red_seen = false;
  while (std::chrono::steady_clock::now() - resumed < 3s) {
    const cv::Mat w = window();
    green_seen = green_seen || (!w.empty() && region_of(w, kGreen).area() > 0);
    red_seen = red_seen || fills_picture(w, kRed);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(green_seen) << "the second sender took over";
  EXPECT_TRUE(red_seen);
  EXPECT_TRUE(red->running());
  EXPECT_TRUE(green->running());
  EXPECT_TRUE(viewer_->running());
}

}  // namespace
