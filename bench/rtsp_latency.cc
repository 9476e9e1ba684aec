// hub-rtsp-latency [FRAMES [SCALE]]: latency of frame-hub's RTSP outlet, from publish() of a
// frame (to the cameras' encoders, which the outlet takes its samples from) to the same frame
// decoded by a low-latency GStreamer client in this process (rtspsrc
// latency=0 ! rtph264depay ! avdec_h264 max-threads=1 ! videoconvert ! appsink sync=false), over
// the RTSP connection (TCP) and over UDP, on loopback. One frame at a time at 30 frames a second:
// each frame carries its number in black and white stripes, and the next one is published once
// it has been decoded (or after a second). Prints the median, the 90th percentile and the range.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub/rtsp/rtsp_server.h"
#include "hub/video/camera_encoders.h"
#include "wire/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBits = 8;  // the frame number modulo 256, one vertical stripe per bit
constexpr int kWarmUpFrames = 30;

std::vector<std::uint8_t> striped_frame(unsigned code) {
  std::vector<std::uint8_t> frame(wire::FRAME_BYTES);
  for (int row = 0; row < wire::FRAME_ROWS; ++row) {
    for (int col = 0; col < wire::FRAME_COLS; ++col) {
      const int bit = col * kBits / wire::FRAME_COLS;
      const std::uint16_t word = (code >> bit) & 1u ? 0xFFFF : 0x0000;
      const std::size_t at = 2 * static_cast<std::size_t>(row * wire::FRAME_COLS + col);
      frame[at] = static_cast<std::uint8_t>(word & 0xff);
      frame[at + 1] = static_cast<std::uint8_t>(word >> 8);
    }
  }
  return frame;
}

std::shared_ptr<const hub::CameraFrame> camera_frame(unsigned number, int scale) {
  auto frame = std::make_shared<hub::CameraFrame>();
  frame->camera_id = "bench";
  frame->number = number;
  frame->rgb565 = striped_frame(number % 256);
  // Converted when the encoder asks, as the intake's frames are.
  frame->convert_when_asked(scale);
  frame->completed = Clock::now();
  return frame;
}

// The number a decoded BGR picture carries: the middle row's green level in each stripe.
unsigned decoded_code(GstSample* sample) {
  const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  int width = 0;
  int height = 0;
  gst_structure_get_int(caps, "width", &width);
  gst_structure_get_int(caps, "height", &height);
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) throw std::runtime_error("gst_buffer_map");
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  unsigned code = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const std::size_t col = static_cast<std::size_t>((2 * bit + 1) * width / (2 * kBits));
    const std::size_t at = static_cast<std::size_t>(height / 2) * stride + col * 3 + 1;
    if (map.data[at] > 128) code |= 1u << bit;
  }
  gst_buffer_unmap(buffer, &map);
  return code;
}

struct Figures {
  double median_ms, p90_ms, min_ms, max_ms;
  int lost;
};

// The RTSP server and the cameras' encoders whose samples it sends, both published every frame
// as the hub's intake does.
struct Served {
  explicit Served(int scale) : server(settings(scale, encoders)) {}
  static hub::RtspSettings settings(int scale, hub::CameraEncoders& encoders) {
    hub::RtspSettings settings{"127.0.0.1", 0, nullptr, scale};
    settings.encoders = &encoders;
    return settings;
  }
  void publish(const std::shared_ptr<const hub::CameraFrame>& frame) {
    server.publish(frame);
    encoders.publish(frame);
  }
  std::uint16_t port() const { return server.port(); }
  hub::CameraEncoders encoders;
  hub::RtspServer server;
};

Figures measure(const char* protocol, int frames, int scale) {
  Served server(scale);
  const std::string launch = "rtspsrc location=rtsp://127.0.0.1:" + std::to_string(server.port()) +
                             "/bench protocols=" + protocol +
                             " latency=0 ! rtph264depay ! avdec_h264 max-threads=1 ! videoconvert"
                             " ! video/x-raw,format=BGR ! appsink name=sink sync=false";
  GError* error = nullptr;
  server.publish(camera_frame(0, scale));  // the camera's mount, and its first picture
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (pipeline == nullptr) throw std::runtime_error(error->message);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  std::vector<double> latencies;
  int lost = 0;
  auto next = Clock::now();
  for (unsigned number = 1; latencies.size() < static_cast<std::size_t>(frames); ++number) {
    const auto published = Clock::now();
    server.publish(camera_frame(number, scale));
    bool seen = false;
    while (!seen && Clock::now() - published < std::chrono::seconds(1)) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND / 10);
      if (sample == nullptr) continue;
      seen = decoded_code(sample) == number % 256;
      gst_sample_unref(sample);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - published).count();
    if (number > kWarmUpFrames) {
      if (seen)
        latencies.push_back(ms);
      else
        ++lost;
    }
    next += std::chrono::milliseconds(33);
    if (next < Clock::now()) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);

  std::sort(latencies.begin(), latencies.end());
  return {latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10], latencies.front(),
          latencies.back(), lost};
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 100;
  const int scale = argc > 2 ? std::atoi(argv[2]) : 1;
  if (frames < 1 || scale < 1 || scale > 8) {
    std::fprintf(stderr, "usage: %s [FRAMES [SCALE 1-8]]\n", argv[0]);
    return 2;
  }
  gst_init(&argc, &argv);
  try {
    std::printf("publish() -> decoded frame, %d frames of %dx%d at 30 fps after %d to warm up\n",
                frames, wire::FRAME_COLS * scale, wire::FRAME_ROWS * scale, kWarmUpFrames);
    for (const char* protocol : {"tcp", "udp"}) {
      const Figures f = measure(protocol, frames, scale);
      std::printf("%s: median %.2f ms, p90 %.2f ms, min %.2f ms, max %.2f ms, not decoded %d\n",
                  protocol, f.median_ms, f.p90_ms, f.min_ms, f.max_ms, f.lost);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hub-rtsp-latency: %s\n", e.what());
    return 1;
  }
  return 0;
}
