// frame-hub's video room without sockets: the fragmented MP4 muxer of a camera's samples, its
// pieces as a player (ffprobe) and the hub's own reader of its files take them, and its output to
// a file descriptor that is a full disk or a pipe nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "hub/record/mp4_tail.h"
#include "hub/video/camera_encoder.h"
#include "hub/video/mp4_muxer.h"
#include "support/ffprobe.h"
#include "support/temp_folder.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using Piece = hub::Mp4Muxer::Piece;
using testing_support::TempFolder;

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(bytes[at + 3])};
}

// The top-level boxes of `bytes`, by type; "broken" where a box runs past the end.
std::vector<std::string> boxes(const std::string& bytes) {
  std::vector<std::string> types;
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 8) return types.push_back("broken"), types;
    const std::uint32_t size = be32(bytes, at);
    if (size < 8 || size > bytes.size() - at) return types.push_back("broken"), types;
    types.push_back(bytes.substr(at + 4, 4));
    at += size;
  }
  return types;
}

// Frames of a changing picture at `times`, encoded as a camera's are (a key frame every second
// of their times).
std::vector<std::shared_ptr<const hub::H264Sample>> samples_at(
    const std::vector<std::chrono::milliseconds>& times) {
  hub::CameraEncoder::start_gstreamer();
  hub::CameraEncoder encoder("cam", wire::FRAME_COLS, wire::FRAME_ROWS);
  const auto base = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<const hub::H264Sample>> samples;
  for (std::size_t i = 0; i < times.size(); ++i) {
    hub::CameraFrame frame;
    frame.camera_id = "cam";
    frame.completed = base + times[i];
    frame.set_picture(cv::Mat(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC3,
                              cv::Scalar(static_cast<double>(i * 7 % 256), 80, 160)));
    samples.push_back(encoder.encode(frame));
  }
  return samples;
}

// Each decoded frame's time, as ffprobe reads the file; and what it said of errors.
std::vector<double> frame_times(const std::string& file, std::string& errors) {
  const auto result =
      testing_support::ffprobe(file, "frame=pts_time", "csv=p=0", {"-select_streams", "v:0"});
  errors = result.err;
  std::vector<double> times;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) times.push_back(std::stod(line));
  return times;
}

std::optional<hub::PlayablePart> playable(const std::string& bytes) {
  return hub::playable_part(
      bytes.size(), [&](std::uint64_t offset, std::uint8_t* out, std::size_t length) {
        if (offset >= bytes.size()) return std::size_t{0};
        const std::size_t n = std::min<std::size_t>(length, bytes.size() - offset);
        std::memcpy(out, bytes.data() + offset, n);
        return n;
      });
}

// The init segment first; each key frame after the first hands on, in that same call, the
// fragment before it, whole (a moof and its mdat); finish() the last. Every frame keeps its time,
// a camera's pause (here 4 s) too, and the file plays without an error.
TEST(Mp4MuxerTest, AFragmentPerKeyFrameHandedOnAtOnceAndEveryFrameAtItsTime) {
  std::vector<std::chrono::milliseconds> times;
  for (int i = 0; i < 25; ++i) times.push_back(i * 100ms);  // 2.5 s at 10 fps
  for (int i = 0; i < 12; ++i) times.push_back(6500ms + i * 100ms);
  const auto samples = samples_at(times);
  std::vector<std::pair<Piece, std::string>> pieces;
  hub::Mp4Muxer muxer(
      hub::H264Format::of(samples[0]->caps.get()),
      [&](Piece piece, std::string_view bytes) { pieces.emplace_back(piece, std::string(bytes)); });
  ASSERT_EQ(pieces.size(), 1u) << "the init segment is handed on as the muxer opens";
  EXPECT_EQ(pieces[0].first, Piece::kInit);
  EXPECT_EQ(boxes(pieces[0].second), (std::vector<std::string>{"ftyp", "moov"}));

  std::size_t keys = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::size_t before = pieces.size();
    muxer.add(*samples[i], times[i]);
    if (samples[i]->key) ++keys;
    const std::size_t expected = samples[i]->key && i > 0 ? 1 : 0;
    ASSERT_EQ(pieces.size() - before, expected)
        << "frame " << i << (samples[i]->key ? " (key)" : "");
  }
  EXPECT_GE(keys, 4u);
  muxer.finish();
  ASSERT_EQ(pieces.size(), keys + 1);
  EXPECT_EQ(muxer.frames(), samples.size());
  std::string file;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(pieces[i].first, Piece::kFragment) << "piece " << i;
      EXPECT_EQ(boxes(pieces[i].second), (std::vector<std::string>{"moof", "mdat"}))
          << "piece " << i;
    }
    file += pieces[i].second;
  }

  // The hub's reader of its files finds every frame and the end: the last frame's time and
  // its 1/30 s.
  const auto part = playable(file);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->length, file.size());
  EXPECT_EQ(part->fragments, keys);
  EXPECT_EQ(part->frames, samples.size());
  EXPECT_NEAR(std::chrono::duration<double>(part->end).count(),
              std::chrono::duration<double>(times.back()).count() + 1.0 / 30, 0.001);

  TempFolder folder("hub-mp4");
  std::ofstream(folder.file("whole.mp4"), std::ios::binary) << file;
  std::string errors;
  const auto played = frame_times(folder.file("whole.mp4"), errors);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(played.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i)
    EXPECT_NEAR(played[i], std::chrono::duration<double>(times[i]).count(), 0.0001)
        << "frame " << i;

  // Cut after any whole fragment, the file plays every frame of the fragments it holds.
  std::string cut = pieces[0].second + pieces[1].second + pieces[2].second;
  std::ofstream(folder.file("cut.mp4"), std::ios::binary) << cut;
  const auto cut_played = frame_times(folder.file("cut.mp4"), errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(cut_played.size(), playable(cut)->frames);
  EXPECT_EQ(cut_played.size(), 20u);  // two seconds at 10 fps
}

// A live stream's muxer hands on each frame as a fragment of its own the moment it is added; the
// frames keep their times all the same, across a pause too; one that comes sooner than the guess
// made for the one before (at most 1/30 s) shows when that one ends.
TEST(Mp4MuxerTest, PerFrameEachFrameIsAFragmentHandedOnAsItIsAddedAtItsTime) {
  const std::vector<std::chrono::milliseconds> times = {0ms,    40ms,   80ms,   1000ms,
                                                        1040ms, 3000ms, 3040ms, 3060ms};
  std::vector<double> expected;
  for (const auto t : times) expected.push_back(std::chrono::duration<double>(t).count());
  expected.back() = 3.040 + 1.0 / 30;
  const auto samples = samples_at(times);
  std::vector<std::pair<Piece, std::string>> pieces;
  hub::Mp4Muxer muxer(
      hub::H264Format::of(samples[0]->caps.get()),
      [&](Piece piece, std::string_view bytes) { pieces.emplace_back(piece, std::string(bytes)); },
      hub::Mp4Muxer::Fragments::kPerFrame);
  std::string file = pieces.at(0).second;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    muxer.add(*samples[i], times[i]);
    ASSERT_EQ(pieces.size(), i + 2) << "frame " << i << " was not handed on at once";
    EXPECT_EQ(pieces.back().first, Piece::kFragment);
    EXPECT_EQ(boxes(pieces.back().second), (std::vector<std::string>{"moof", "mdat"}));
    file += pieces.back().second;
  }
  muxer.finish();
  EXPECT_EQ(pieces.size(), samples.size() + 1) << "finish() made a piece with no frame";
  TempFolder folder("hub-mp4");
  std::ofstream(folder.file("live.mp4"), std::ios::binary) << file;
  std::string errors;
  const auto played = frame_times(folder.file("live.mp4"), errors);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(played.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i)
    EXPECT_NEAR(played[i], expected[i], 0.0001) << "frame " << i;
  const auto part = playable(file);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->fragments, times.size());
  EXPECT_EQ(part->frames, times.size());
}

// Two frames whose times round to the same tick of the track, and one earlier than the last:
// each is moved just past the one before, so that the file's time line runs forward.
TEST(Mp4MuxerTest, TimesThatDoNotRunForwardAreMovedJustPastTheLast) {
  const auto samples = samples_at({0ms, 100ms, 200ms, 300ms});
  std::string file;
  hub::Mp4Muxer muxer(hub::H264Format::of(samples[0]->caps.get()),
                      [&](Piece, std::string_view bytes) { file += bytes; });
  muxer.add(*samples[0], 0ns);
  muxer.add(*samples[1], 100ms);
  muxer.add(*samples[2], 100ms + 5us);
  muxer.add(*samples[3], 50ms);
  muxer.finish();
  TempFolder folder("hub-mp4");
  std::ofstream(folder.file("forward.mp4"), std::ios::binary) << file;
  std::string errors;
  const auto played = frame_times(folder.file("forward.mp4"), errors);
  ASSERT_EQ(played.size(), 4u) << errors;
  EXPECT_NEAR(played[1], 0.1, 1e-6);
  for (std::size_t i = 1; i < played.size(); ++i) EXPECT_GT(played[i], played[i - 1]);
  EXPECT_LT(played[3] - played[1], 0.001);
}

TEST(Mp4MuxerTest, WhatCannotMakeAPlayableFileIsRefused) {
  const auto samples = samples_at({0ms, 100ms});
  ASSERT_FALSE(samples[1]->key);
  const hub::H264Format format = hub::H264Format::of(samples[0]->caps.get());
  EXPECT_EQ(format.width, wire::FRAME_COLS);
  EXPECT_EQ(format.height, wire::FRAME_ROWS);
  EXPECT_EQ(static_cast<std::uint8_t>(format.avc_config.at(0)), 1u) << "an avcC record";
  const auto ignore = [](Piece, std::string_view) {};
  {
    hub::Mp4Muxer muxer(format, ignore);
    EXPECT_THROW(muxer.add(*samples[1], 0ns), hub::Mp4Error) << "no key frame first";
  }
  {
    hub::Mp4Muxer muxer(format, ignore);
    muxer.add(*samples[0], 0ns);
    muxer.finish();
    EXPECT_THROW(muxer.add(*samples[1], 100ms), hub::Mp4Error) << "a frame after the end";
  }
  GstCaps* bare = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "avc",
                                      "width", G_TYPE_INT, 160, "height", G_TYPE_INT, 120, nullptr);
  EXPECT_THROW(hub::H264Format::of(bare), hub::Mp4Error) << "no codec_data";
  gst_caps_unref(bare);
  EXPECT_THROW(hub::H264Format::of(nullptr), hub::Mp4Error);
}

// A full disk (/dev/full) fails the piece's write with ENOSPC, said with write()'s name; the
// muxer passes it on and takes nothing more.
TEST(Mp4FileOutputTest, AFullDiskIsSaidAsWritesENOSPC) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const auto samples = samples_at({0ms, 100ms});
  hub::Mp4FileOutput out(fd);
  try {
    hub::Mp4Muxer muxer(hub::H264Format::of(samples[0]->caps.get()), out.output());
    ADD_FAILURE() << "the init segment was written to a full disk";
  } catch (const hub::Mp4Error& e) {
    EXPECT_EQ(e.error_number, ENOSPC);
    EXPECT_EQ(std::string(e.what()), std::string("write: ") + std::strerror(ENOSPC));
  }
  ::close(fd);
}

// A pipe nobody reads takes what fits and never holds the writer up: the rest waits in order,
// and goes once the pipe is read.
TEST(Mp4FileOutputTest, ANonBlockingPipeThatIsNotReadKeepsTheRestInOrder) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
  hub::Mp4FileOutput out(pipe[1]);
  std::string sent;
  for (int i = 0; i < 40; ++i) {
    const std::string piece(4096, static_cast<char>('a' + i % 26));
    sent += piece;
    out.write(piece);  // returns at once, whatever the pipe took
  }
  ASSERT_GT(out.unwritten(), 0u) << "the pipe took 160 KiB unread";
  EXPECT_LT(out.unwritten(), sent.size());
  EXPECT_FALSE(out.flush());
  std::string got;
  char chunk[65536];
  for (int tries = 0; tries < 1000 && got.size() < sent.size(); ++tries) {
    const ssize_t n = ::read(pipe[0], chunk, sizeof chunk);
    if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
    out.flush();
  }
  EXPECT_EQ(out.unwritten(), 0u);
  EXPECT_TRUE(got == sent) << "the bytes came out of order or some are missing";
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
