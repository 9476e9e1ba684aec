// frame-probe records a seeded faulty stream from the real frame-sender plus a stranger, then
// reads the recording back: the report must count what the frame assembler makes of exactly the
// datagrams that were sent, and --export must write the frames that were sent whole, byte-exact
// as the viewer would show them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/capture_file.h"
#include "picture/convert_frame.h"
#include "sender/fault_injector.h"
#include "sender/frame_source.h"
#include "sender/picture.h"
#include "support/command.h"
#include "support/frames.h"
#include "support/probe_output.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "wire/frame_assembler.h"
#include "wire/frame_packer.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandResult;
using testing_support::Datagram;
using testing_support::Frame;
using testing_support::json_lines;
using testing_support::json_number;
using testing_support::run_command;
using testing_support::Subprocess;

constexpr std::uint32_t kSeed = 11;
constexpr int kFrames = 60;
const sender::FaultOptions kFaults{0.005, 0.005, 0, 0.01};

// The datagrams frame-sender sends for the counter pattern with kFaults and kSeed, frame by
// frame, as its fault plan makes them; `whole[k]` tells whether frame k went out untouched.
std::vector<Datagram> sent_by_sender(std::vector<bool>& whole, std::vector<Frame>& frames) {
  sender::SourceOptions source;
  source.pattern.kind = sender::Pattern::Kind::counter;
  const auto pictures = sender::open_source(source);
  std::mt19937 rng(kSeed);
  sender::FaultCounts counts;
  wire::PackedFrame packed;
  std::vector<Datagram> sent;
  cv::Mat picture;
  for (int k = 0; k < kFrames; ++k) {
    pictures->next(picture);
    frames.push_back(sender::to_frame(picture));
    packed.pack(frames.back().data(), {});
    const auto order = sender::plan_sends(wire::SLICE_COUNT, kFaults, rng, counts);
    bool untouched = order.size() == wire::SLICE_COUNT;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const int entry = order[i];
      untouched = untouched && entry == static_cast<int>(i);
      if (entry < 0)
        sent.emplace_back(sender::malformed_size(entry), 0xA5);
      else
        sent.emplace_back(packed.data(entry), packed.data(entry) + packed.length(entry));
    }
    whole.push_back(untouched);
  }
  return sent;
}

struct Recorded {
  Datagram bytes;
  net::Endpoint from;
  capture::Time time;
};

std::vector<Recorded> read_recording(const std::string& path) {
  capture::CaptureReader reader(path);
  std::vector<Recorded> records;
  capture::Datagram d;
  while (reader.next(d) == capture::CaptureReader::Next::kDatagram) {
    EXPECT_EQ(d.kept, d.length);
    records.push_back({Datagram(d.data, d.data + d.kept), d.from, d.time});
  }
  EXPECT_EQ(reader.cut(), "");
  return records;
}

cv::Mat window_picture(const Frame& frame) {
  cv::Mat rimg(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2,
               const_cast<std::uint8_t*>(frame.data()));
  picture::ShowBuffers buffers;
  picture::convert_and_scale(rimg, buffers);
  return buffers.scaled.clone();
}

bool same_image(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The summary's counts against what an assembler made of the same datagrams.
void expect_counts(const std::string& summary, const wire::AssemblyStats& stats,
                   std::size_t datagrams) {
  SCOPED_TRACE(summary);
  EXPECT_EQ(json_number(summary, "frames"), stats.complete);
  EXPECT_EQ(json_number(summary, "broken"), stats.broken);
  EXPECT_EQ(json_number(summary, "long_last"), stats.broken);
  EXPECT_EQ(json_number(summary, "datagrams"), datagrams);
  EXPECT_EQ(json_number(summary, "empty"), stats.empty);
  EXPECT_EQ(json_number(summary, "oversize"), stats.oversize);
  EXPECT_EQ(json_number(summary, "strangers"), stats.strangers);
}

TEST(ProbeRecording, CountsAndExportsMatchTheAssemblerOnTheSentDatagrams) {
  const testing_support::TempFolder folder("probe-record");
  const std::string recording = folder.file("stream.pcap");
  const std::string exported = folder.file("frames");

  // The probe prints its first line after a second: from then on it receives.
  Subprocess probe({FRAME_PROBE_PATH, "--json", "--record", recording});
  ASSERT_NE(probe.read_until("\"interval\"", 10s).find("\"interval\""), std::string::npos);
  const CommandResult sent =
      run_command({FRAME_SENDER_PATH, "--pattern", "counter", "--frames", std::to_string(kFrames),
                   "--fps", "60", "--drop", "0.005", "--duplicate", "0.005", "--malformed", "0.01",
                   "--seed", std::to_string(kSeed), "--quiet"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  // A stranger while the sender still counts as active: dropped, and counted as a stranger.
  testing_support::LoopbackSender stranger;
  const std::vector<std::size_t> stranger_sizes{1001, 401, 0, 5000};
  for (const std::size_t size : stranger_sizes) stranger.send(Datagram(size, 0x33));
  std::this_thread::sleep_for(300ms);
  probe.stop();
  const auto live = json_lines(probe.output(), "summary");
  ASSERT_EQ(live.size(), 1u) << probe.output();

  // The recording holds what the sender sent, in order, then the stranger's datagrams.
  std::vector<bool> whole;
  std::vector<Frame> sender_frames;
  const std::vector<Datagram> expected = sent_by_sender(whole, sender_frames);
  const std::vector<Recorded> records = read_recording(recording);
  ASSERT_EQ(records.size(), expected.size() + stranger_sizes.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(records[i].bytes == expected[i]) << "datagram " << i;
    ASSERT_EQ(records[i].from, records[0].from) << "datagram " << i;
    if (i > 0) {
      ASSERT_GE(records[i].time, records[i - 1].time) << "datagram " << i;
    }
  }
  for (std::size_t i = 0; i < stranger_sizes.size(); ++i)
    EXPECT_EQ(records[expected.size() + i].bytes.size(), stranger_sizes[i]);
  // 60 frames at 60 fps: the arrival times span about a second.
  EXPECT_GT(records[expected.size() - 1].time - records[0].time, 800ms);

  // The reference: the assembler fed the recorded datagrams with their recorded times.
  wire::FrameAssembler assembler;
  std::vector<Frame> assembled;
  Frame frame(wire::FRAME_BYTES);
  for (const Recorded& r : records)
    if (assembler.push(r.bytes.data(), {r.bytes.size(), false, r.from, r.time}, frame.data()) ==
        wire::Outcome::kComplete)
      assembled.push_back(frame);
  const wire::AssemblyStats& stats = assembler.stats();
  ASSERT_GT(stats.broken, 0u);
  ASSERT_GT(stats.empty + stats.oversize, 0u);
  ASSERT_EQ(stats.strangers, stranger_sizes.size() - 2);  // the empty and the over-long go first
  expect_counts(live[0], stats, records.size());

  const CommandResult read = run_command(
      {FRAME_PROBE_PATH, "--read", recording, "--json", "--export", exported, "--scale", "4"});
  ASSERT_EQ(read.status, 0) << read.err;
  const auto offline = json_lines(read.out, "summary");
  ASSERT_EQ(offline.size(), 1u) << read.out;
  expect_counts(offline[0], stats, records.size());
  EXPECT_NEAR(*json_number(offline[0], "seconds"),
              std::chrono::duration<double>(records.back().time - records.front().time).count(),
              1e-3);

  // One PNG per complete frame, each exactly the viewer's picture of it.
  for (std::size_t i = 0; i < assembled.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%06zu.png", i + 1);
    const cv::Mat png = cv::imread(exported + name, cv::IMREAD_UNCHANGED);
    ASSERT_TRUE(same_image(png, window_picture(assembled[i]))) << name;
  }
  char after_last[32];
  std::snprintf(after_last, sizeof after_last, "/frame-%06zu.png", assembled.size() + 1);
  EXPECT_NE(access((exported + after_last).c_str(), F_OK), 0) << after_last;

  // A frame sent whole after a frame sent whole is assembled aligned, so it is among them.
  int checked = 0;
  for (int k = 0; k < kFrames; ++k) {
    if (!whole[static_cast<std::size_t>(k)] || (k > 0 && !whole[static_cast<std::size_t>(k - 1)]))
      continue;
    ++checked;
    EXPECT_NE(
        std::find(assembled.begin(), assembled.end(), sender_frames[static_cast<std::size_t>(k)]),
        assembled.end())
        << "frame " << k << " was sent whole but not exported";
  }
  EXPECT_GE(checked, 5) << "too few frames to check: change the seed";
  std::printf("%zu datagrams, %llu frames complete, %llu broken, %d sent-whole frames checked\n",
              records.size(), static_cast<unsigned long long>(stats.complete),
              static_cast<unsigned long long>(stats.broken), checked);
}

}  // namespace
