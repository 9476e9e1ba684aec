// frame-hub's RTSP outlet, in process on loopback, against real clients: ffprobe, and GStreamer's
// rtspsrc with the H.264 decoder of libav, each a program of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "common/command_line.h"
#include "display/convert_frame.h"
#include "hub/rtsp_server.h"
#include "support/command.h"
#include "support/frames.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandResult;
using testing_support::eventually;
using testing_support::run_command;
using testing_support::Subprocess;
using testing_support::TempFolder;

const char* const kFfprobe = "/usr/bin/ffprobe";
const char* const kGstLaunch = "/usr/bin/gst-launch-1.0";

// Red, green, blue and white quadrants: a swap of channels, a mirror or a shift of the picture
// each moves a colour far from where it belongs.
testing_support::Frame quadrants_frame() {
  constexpr std::array<std::uint16_t, 4> kWords = {0xF800, 0x07E0, 0x001F, 0xFFFF};
  testing_support::Frame frame(wire::FRAME_BYTES);
  for (int row = 0; row < wire::FRAME_ROWS; ++row) {
    for (int col = 0; col < wire::FRAME_COLS; ++col) {
      const std::size_t quadrant =
          (row < wire::FRAME_ROWS / 2 ? 0u : 2u) + (col < wire::FRAME_COLS / 2 ? 0u : 1u);
      const std::size_t at = 2 * static_cast<std::size_t>(row * wire::FRAME_COLS + col);
      frame[at] = static_cast<std::uint8_t>(kWords[quadrant] & 0xff);
      frame[at + 1] = static_cast<std::uint8_t>(kWords[quadrant] >> 8);
    }
  }
  return frame;
}

// The picture the hub makes of `rgb565` at `scale`, as its intake does.
cv::Mat picture_of(const testing_support::Frame& rgb565, int scale) {
  cv::Mat image = display::new_frame_image();
  std::memcpy(image.data, rgb565.data(), rgb565.size());
  display::ShowBuffers buffers;
  display::convert_and_scale_by(scale, image, buffers);
  return buffers.scaled.clone();
}

std::shared_ptr<const hub::CameraFrame> camera_frame(const std::string& id, std::uint64_t number,
                                                     const testing_support::Frame& rgb565,
                                                     const cv::Mat& picture) {
  auto frame = std::make_shared<hub::CameraFrame>();
  frame->camera_id = id;
  frame->number = number;
  frame->completed = std::chrono::steady_clock::now();
  frame->rgb565 = rgb565;
  frame->picture = picture;  // shares the pixels, as the intake's frames never change
  return frame;
}

// A camera sending the quadrants at 30 frames a second into `sink`, from construction until
// destruction, as the hub's intake thread would.
class PublishingCamera {
 public:
  PublishingCamera(hub::FrameSink& sink, std::string id, int scale)
      : rgb565_(quadrants_frame()), picture_(picture_of(rgb565_, scale)) {
    thread_ = std::thread([this, &sink, id] {
      std::uint64_t number = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        sink.publish(camera_frame(id, ++number, rgb565_, picture_));
        next += 33ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~PublishingCamera() {
    stop_ = true;
    thread_.join();
  }
  const cv::Mat& picture() const { return picture_; }

 private:
  const testing_support::Frame rgb565_;
  const cv::Mat picture_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string url(const hub::RtspServer& server, const std::string& id,
                const std::string& user_info = "") {
  return "rtsp://" + user_info + "127.0.0.1:" + std::to_string(server.port()) + "/" + id;
}

hub::RtspSettings settings(int scale = 1, const hub::Credentials* credentials = nullptr) {
  return hub::RtspSettings{"127.0.0.1", 0, credentials, scale};
}

CommandResult ffprobe(const std::string& location) {
  return run_command(
      {kFfprobe, "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
       "stream=codec_name,profile,width,height", "-of", "default=noprint_wrappers=1", location},
      false, 20s);
}

// gst-launch-1.0 as an RTSP client that decodes frames to raw BGR in `path` and ends at the
// `frames`th (identity ends the stream on that frame, so the file holds one less).
std::vector<std::string> gst_client(const std::string& location, const std::string& protocol,
                                    int frames, const std::string& path) {
  return {kGstLaunch,
          "-q",
          "rtspsrc",
          "location=" + location,
          "protocols=" + protocol,
          "latency=0",
          "!",
          "rtph264depay",
          "!",
          "avdec_h264",
          "!",
          "videoconvert",
          "!",
          "video/x-raw,format=BGR",
          "!",
          "identity",
          "eos-after=" + std::to_string(frames),
          "!",
          "filesink",
          "location=" + path};
}

// The decoded frames in a file of raw BGR pictures of the size of `like`.
std::vector<cv::Mat> read_frames(const std::string& path, const cv::Mat& like) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t size = like.total() * like.elemSize();
  std::vector<cv::Mat> frames;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    cv::Mat frame(like.rows, like.cols, CV_8UC3);
    std::memcpy(frame.data, bytes.data() + at, size);
    frames.push_back(frame);
  }
  return frames;
}

// Whether `decoded` shows `expected` within H.264's loss: every quadrant's centre within a few
// levels per channel, and the whole picture close (PSNR).
void expect_same_picture(const cv::Mat& expected, const cv::Mat& decoded) {
  ASSERT_EQ(decoded.size(), expected.size());
  for (int row : {expected.rows / 4, 3 * expected.rows / 4}) {
    for (int col : {expected.cols / 4, 3 * expected.cols / 4}) {
      const cv::Vec3b want = expected.at<cv::Vec3b>(row, col);
      const cv::Vec3b got = decoded.at<cv::Vec3b>(row, col);
      for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(got[channel], want[channel], 12)
            << "at row " << row << ", column " << col << ", channel " << channel;
    }
  }
  EXPECT_GT(cv::PSNR(expected, decoded), 30.0);
}

TEST(HubRtsp, FfprobeFindsConstrainedBaselineH264AtTheStreamSize) {
  struct Case {
    int scale;
    const char* size;
  };
  for (const Case& c : {Case{1, "width=160\nheight=120"}, Case{4, "width=640\nheight=480"}}) {
    SCOPED_TRACE("scale " + std::to_string(c.scale));
    hub::RtspServer server(settings(c.scale));
    PublishingCamera camera(server, "cam1", c.scale);
    const CommandResult probe = ffprobe(url(server, "cam1"));
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("profile=Constrained Baseline"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find(c.size), std::string::npos) << probe.out;
  }
}

TEST(HubRtsp, AGstreamerClientDecodesThePattern) {
  hub::RtspServer server(settings());
  PublishingCamera camera(server, "cam1", 1);
  const TempFolder folder("hub-rtsp");
  const CommandResult client = run_command(
      gst_client(url(server, "cam1"), "tcp", 10, folder.file("frames.bgr")), false, 20s);
  ASSERT_EQ(client.status, 0) << client.err;
  const std::vector<cv::Mat> frames = read_frames(folder.file("frames.bgr"), camera.picture());
  ASSERT_GE(frames.size(), 9u);
  expect_same_picture(camera.picture(), frames.front());
  expect_same_picture(camera.picture(), frames.back());
}

}  // namespace
