// frame-hub's RTSP outlet, in process on loopback, against real clients: ffprobe, and GStreamer's
// rtspsrc with the H.264 decoder of libav, each a program of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <opencv2/core.hpp>

#include "common/command_line.h"
#include "hub/camera_stream.h"
#include "hub/client_slots.h"
#include "hub/rtsp_server.h"
#include "picture/convert_frame.h"
#include "support/command.h"
#include "support/frames.h"
#include "support/hub_client.h"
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
  cv::Mat image = picture::new_frame_image();
  std::memcpy(image.data, rgb565.data(), rgb565.size());
  picture::ShowBuffers buffers;
  picture::convert_and_scale_by(scale, image, buffers);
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

// A camera sending the quadrants every `period` (30 frames a second) into `sink`, from construction
// until destruction, as the hub's intake thread would.
class PublishingCamera {
 public:
  PublishingCamera(hub::FrameSink& sink, std::string id, int scale,
                   std::chrono::milliseconds period = 33ms)
      : rgb565_(quadrants_frame()), picture_(picture_of(rgb565_, scale)) {
    thread_ = std::thread([this, &sink, id, period] {
      std::uint64_t number = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        sink.publish(camera_frame(id, ++number, rgb565_, picture_));
        published_ = number;
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~PublishingCamera() {
    stop_ = true;
    thread_.join();
  }
  const cv::Mat& picture() const { return picture_; }
  std::uint64_t published() const { return published_; }

 private:
  const testing_support::Frame rgb565_;
  const cv::Mat picture_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> published_{0};
  std::thread thread_;
};

std::string url(const hub::RtspServer& server, const std::string& id,
                const std::string& user_info = "") {
  return "rtsp://" + user_info + "127.0.0.1:" + std::to_string(server.port()) + "/" + id;
}

hub::RtspSettings settings(int scale = 1, const hub::Credentials* credentials = nullptr,
                           hub::ClientSlots* slots = nullptr,
                           std::chrono::seconds session_timeout = 60s) {
  return hub::RtspSettings{"127.0.0.1", 0, credentials, scale, slots, session_timeout};
}

// A TCP socket on loopback, closed when it goes.
class TcpSocket {
 public:
  TcpSocket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  ~TcpSocket() { close(fd_); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Whether a listening socket can take 127.0.0.1:`port` (0: any port; `bound` tells which).
bool can_listen_on(TcpSocket& socket, std::uint16_t port, std::uint16_t* bound = nullptr) {
  const int on = 1;
  setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  if (listen(socket.fd(), 1) != 0) return false;
  socklen_t length = sizeof address;
  getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  if (bound != nullptr) *bound = ntohs(address.sin_port);
  return true;
}

// The value of `name` in the head of `response` ("" without it).
std::string header_value(const std::string& response, const std::string& name) {
  const std::size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t begin = at + name.size() + 4;
  return response.substr(begin, response.find("\r\n", begin) - begin);
}

// An RTSP connection to the server on loopback; its requests wait at most 10 s for an answer.
class RtspConnection {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, when not the system's default.
  explicit RtspConnection(std::uint16_t port, int receive_buffer = 0) {
    if (receive_buffer > 0)
      setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const timeval timeout{10, 0};
    setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const sockaddr_in address = loopback(port);
    if (connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }

  // Sends a request and returns the response (head and body) as received, or what came before
  // the server closed the connection or 10 s passed.
  std::string request(const std::string& method, const std::string& location,
                      const std::string& headers = "") {
    const std::string text = method + " " + location +
                             " RTSP/1.0\r\nCSeq: " + std::to_string(++sequence_) + "\r\n" +
                             headers + "\r\n";
    if (send(socket_.fd(), text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size()))
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    std::string response;
    char buffer[4096];
    for (;;) {
      const std::size_t head_end = response.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t length_at = response.find("Content-Length: ");
        const std::size_t body =
            length_at < head_end ? std::stoul(response.substr(length_at + 16)) : 0;
        if (response.size() >= head_end + 4 + body) return response;
      }
      const ssize_t got = recv(socket_.fd(), buffer, sizeof buffer, 0);
      if (got <= 0) return response;
      response.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // SETUP of the stream at `location` to be sent over this connection, then PLAY. Returns the
  // PLAY response, or the SETUP response when that is not 200 OK.
  std::string play_over_this_connection(const std::string& location) {
    return setup_and_play(location, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  }

  // The same with RTP and RTCP sent to UDP ports `rtp` and `rtp` + 1 on loopback.
  std::string play_over_udp(const std::string& location, std::uint16_t rtp) {
    return setup_and_play(location,
                          "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp) + "-" +
                              std::to_string(rtp + 1) + "\r\n");
  }

  // The Session header of the last SETUP answered 200 OK ("ID;timeout=SECONDS").
  const std::string& session() const { return session_; }
  std::string session_id() const { return session_.substr(0, session_.find(';')); }

  std::string setup_and_play(const std::string& location, const std::string& transport) {
    const std::string setup = request("SETUP", location + "/stream=0", transport);
    if (setup.rfind("RTSP/1.0 200 OK\r\n", 0) != 0) return setup;
    session_ = header_value(setup, "Session");
    return request("PLAY", location, "Session: " + session_id() + "\r\n");
  }

  // Reads (and drops) what comes until the server closes the connection; false when it has not
  // within 10 s (a stream that keeps coming included).
  // Sends `text` as it is.
  void send_text(const std::string& text) {
    if (send(socket_.fd(), text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size()))
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
  }

  bool closed_by_server() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t got = recv(socket_.fd(), buffer, sizeof buffer, 0);
      if (got == 0) return true;
      if (got < 0) return false;
    }
    return false;
  }

 private:
  TcpSocket socket_;
  int sequence_ = 0;
  std::string session_;
};

// One request on a connection of its own.
std::string rtsp_request(std::uint16_t port, const std::string& method, const std::string& location,
                         const std::string& headers = "") {
  return RtspConnection(port).request(method, location, headers);
}

std::string basic(const std::string& user_colon_password) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(user_colon_password.data()),
                                   user_colon_password.size());
  const std::string header = std::string("Authorization: Basic ") + encoded + "\r\n";
  g_free(encoded);
  return header;
}

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

CommandResult ffprobe(const std::string& location) {
  return run_command(
      {kFfprobe, "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
       "stream=codec_name,profile,width,height", "-of", "default=noprint_wrappers=1", location},
      false, 20s);
}

// gst-launch-1.0 as an RTSP client that decodes frames to raw BGR in `path` and ends at the
// `frames`th (identity ends the stream on that frame, so the file holds one less). A client that
// joins a running stream shows the decoder's grey concealment until the next key frame, at most
// a second later.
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

// A GStreamer client over TCP decodes `count` frames of `location` (one less with identity's
// count), the last showing `picture`; so does the first with `from_first_frame`, for a client
// that starts the stream (its first frame is a key frame).
void expect_client_decodes(const std::string& location, int count, const cv::Mat& picture,
                           bool from_first_frame) {
  const TempFolder folder("hub-rtsp");
  const std::string path = folder.file("frames.bgr");
  // What counts is what the client decoded (its file is written whole at its end of stream): on
  // a busy machine a gst-launch that has its frames can take long to close its RTSP session.
  Subprocess client(gst_client(location, "tcp", count, path), {}, true);
  const auto decoded = [&] {
    return read_frames(path, picture).size() + 1 >= static_cast<std::size_t>(count);
  };
  eventually([&] { return !client.running() || decoded(); }, 30s);
  if (client.running()) client.wait_exit(2s);
  if (client.running()) client.kill();
  const std::string errors = client.errors();
  const std::vector<cv::Mat> frames = read_frames(path, picture);
  ASSERT_GE(frames.size(), static_cast<std::size_t>(count - 1)) << errors;
  if (from_first_frame) expect_same_picture(picture, frames.front());
  expect_same_picture(picture, frames.back());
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

// Every media's source is, for a moment on its way to playing, given the pipeline's clock but
// not yet its base time. A frame that the camera hands over then must not be stamped with the
// clock's absolute time (the stream's sink would wait hours for it, and every player with it):
// the source gets the camera's newest frame once it plays instead.
TEST(CameraStream, AFrameHandedOverBeforeTheSourcePlaysIsNotStampedAheadOfItsTime) {
  gst_init(nullptr, nullptr);
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=source is-live=true format=time do-timestamp=true max-buffers=2"
      " leaky-type=downstream caps=video/x-raw,format=BGR,width=160,height=120,framerate=30/1"
      " ! appsink name=sink sync=false",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  auto stream = std::make_shared<hub::CameraStream>("cam1");
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  stream->attach(source);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstClock* clock = gst_system_clock_obtain();
  gst_element_set_clock(source, clock);
  gst_object_unref(clock);

  const testing_support::Frame rgb565 = quadrants_frame();
  const cv::Mat picture = picture_of(rgb565, 1);
  stream->push(camera_frame("cam1", 1, rgb565, picture));
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
  const GstClockTime now = gst_element_get_current_running_time(pipeline);
  ASSERT_NE(sample, nullptr);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  EXPECT_LE(GST_BUFFER_PTS(buffer), now);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  EXPECT_EQ(std::memcmp(map.data, picture.data, map.size), 0);
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  stream->detach_all();
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

TEST(HubRtsp, AKeyFrameComesEverySecondAtAnyFrameRate) {
  // 5 frames a second: the encoder's key-int-max (30 frames) alone would key every 6 s.
  hub::RtspServer server(settings());
  PublishingCamera camera(server, "cam1", 1, 200ms);
  const CommandResult probe =
      run_command({kFfprobe, "-v", "error", "-rtsp_transport", "tcp", "-read_intervals", "%+4",
                   "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags", "-of",
                   "default=noprint_wrappers=1", url(server, "cam1")},
                  false, 30s);
  ASSERT_EQ(probe.status, 0) << probe.err;
  // Per packet "pts_time=SECONDS" then "flags=K_" for a key frame: the stream's own times
  // (N/A for the first packet, which counts from 0).
  std::vector<double> keys;
  double last = 0;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pts_time=", 0) == 0 && line != "pts_time=N/A") last = std::stod(line.substr(9));
    if (line.rfind("flags=K", 0) == 0) keys.push_back(last);
  }
  ASSERT_GE(keys.size(), 2u) << probe.out;
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], 1.25) << probe.out;
  EXPECT_LE(last - keys.back(), 1.25) << probe.out;
}

TEST(HubRtsp, AGstreamerClientDecodesThePattern) {
  hub::RtspServer server(settings());
  PublishingCamera camera(server, "cam1", 1);
  expect_client_decodes(url(server, "cam1"), 10, camera.picture(), true);
}

TEST(HubRtsp, FourClientsAtOnceAllGetFramesFromOneEncoder) {
  hub::RtspServer server(settings());
  PublishingCamera camera(server, "cam1", 1);
  const TempFolder folder("hub-rtsp");
  std::vector<std::unique_ptr<Subprocess>> clients;
  for (int i = 0; i < 4; ++i) {
    // Two over the RTSP connection, two over UDP; for two seconds, so that each has had a key
    // frame before its last frame.
    clients.push_back(
        std::make_unique<Subprocess>(gst_client(url(server, "cam1"), i % 2 == 0 ? "tcp" : "udp", 60,
                                                folder.file("client" + std::to_string(i) + ".bgr")),
                                     std::vector<std::string>{}, true));
  }
  std::size_t most_encoders = 0;
  // A client has ended, or has its frames (its file is written whole at its end of stream) and
  // may still be closing its RTSP session, which on a busy machine can take long.
  const auto all_ended = [&] {
    most_encoders = std::max(most_encoders, server.encoders_running());
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (clients[i]->running() &&
          read_frames(folder.file("client" + std::to_string(i) + ".bgr"), camera.picture()).size() <
              59)
        return false;
    return true;
  };
  ASSERT_TRUE(eventually(all_ended, 30s));
  EXPECT_EQ(most_encoders, 1u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    // What counts is what each client decoded, not its exit status: a client that has its frames
    // stops reading and shuts down, and on a busy machine its last requests (PAUSE, TEARDOWN) can
    // meet a connection that is already closed, which it reports as an error.
    clients[static_cast<std::size_t>(i)]->wait_exit(1s);
    const std::vector<cv::Mat> frames =
        read_frames(folder.file("client" + std::to_string(i) + ".bgr"), camera.picture());
    ASSERT_GE(frames.size(), 59u) << clients[static_cast<std::size_t>(i)]->errors();
    expect_same_picture(camera.picture(), frames.back());
  }
  // Once the last client has left, the encoder stops and frames are dropped unencoded.
  EXPECT_TRUE(eventually([&] { return server.encoders_running() == 0; }, 10s));
}

// DESCRIBE of camera `id` once its first frame has added its mount (the intake only hands the
// mount over to the server's thread), or the last 404 after 10 s.
std::string describe_once_mounted(const hub::RtspServer& server, const std::string& id) {
  std::string response;
  eventually(
      [&] {
        response = rtsp_request(server.port(), "DESCRIBE", url(server, id));
        return status_line(response) != "RTSP/1.0 404 Not Found";
      },
      10s);
  return response;
}

TEST(HubRtsp, ACameraIsServedFromItsFirstFrame) {
  hub::RtspServer server(settings());
  EXPECT_EQ(status_line(rtsp_request(server.port(), "DESCRIBE", url(server, "127.0.0.2"))),
            "RTSP/1.0 404 Not Found");
  PublishingCamera camera(server, "127.0.0.2", 1);
  const std::string response = describe_once_mounted(server, "127.0.0.2");
  EXPECT_EQ(status_line(response), "RTSP/1.0 200 OK") << response;
  EXPECT_NE(response.find("a=rtpmap:96 H264/90000"), std::string::npos) << response;
  // Other cameras stay unknown.
  EXPECT_EQ(status_line(rtsp_request(server.port(), "DESCRIBE", url(server, "127.0.0.3"))),
            "RTSP/1.0 404 Not Found");
}

// A camera that left the hub's table (another took its place) is no longer offered; a frame
// under its id later is a new camera's, served again.
TEST(HubRtsp, AForgottenCameraLosesItsMount) {
  hub::RtspServer server(settings());
  const testing_support::Frame rgb565 = quadrants_frame();
  server.publish(camera_frame("gone", 1, rgb565, picture_of(rgb565, 1)));
  ASSERT_EQ(status_line(describe_once_mounted(server, "gone")), "RTSP/1.0 200 OK");
  server.forget("gone");
  EXPECT_TRUE(eventually(
      [&] {
        return status_line(rtsp_request(server.port(), "DESCRIBE", url(server, "gone"))) ==
               "RTSP/1.0 404 Not Found";
      },
      5s));
  server.publish(camera_frame("gone", 1, rgb565, picture_of(rgb565, 1)));
  EXPECT_EQ(status_line(describe_once_mounted(server, "gone")), "RTSP/1.0 200 OK");
}

TEST(HubRtsp, ASilentCameraIsStillServedItsLastFrame) {
  hub::RtspServer server(settings());
  const testing_support::Frame rgb565 = quadrants_frame();
  server.publish(camera_frame("quiet", 1, rgb565, picture_of(rgb565, 1)));
  // A new media starts from the camera's newest frame rather than waiting for the next one
  // (the server would give up after 20 s; this request after 10 s).
  const std::string response = describe_once_mounted(server, "quiet");
  EXPECT_EQ(status_line(response), "RTSP/1.0 200 OK") << response;
  EXPECT_NE(response.find("a=rtpmap:96 H264/90000"), std::string::npos) << response;
}

TEST(HubRtsp, AStalledClientIsCutWithinTenSecondsAndDelaysNeitherTheOthersNorTheIntake) {
  hub::ClientSlots slots(10);
  hub::RtspServer server(settings(1, nullptr, &slots));
  PublishingCamera camera(server, "cam1", 1);
  // A client that has the stream sent over its RTSP connection and never reads it: the server's
  // socket buffer and then its queue for that client fill up within a second.
  ASSERT_EQ(status_line(describe_once_mounted(server, "cam1")), "RTSP/1.0 200 OK");
  RtspConnection stalled(server.port(), 4096);
  const auto stalled_at = std::chrono::steady_clock::now();
  const std::string play = stalled.play_over_this_connection(url(server, "cam1"));
  ASSERT_EQ(status_line(play), "RTSP/1.0 200 OK") << play;
  std::this_thread::sleep_for(1s);

  expect_client_decodes(url(server, "cam1"), 60, camera.picture(), false);
  // The intake still hands frames over.
  const std::uint64_t published = camera.published();
  EXPECT_TRUE(eventually([&] { return camera.published() >= published + 10; }, 5s));

  // The stalled connection is closed (its slot given back) without it reading a byte, its
  // session with it, which stops the encoder.
  EXPECT_TRUE(eventually([&] { return slots.taken() == 0; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             stalled_at + 10s - std::chrono::steady_clock::now())))
      << slots.taken() << " connections still open";
  EXPECT_TRUE(eventually([&] { return server.encoders_running() == 0; }, 2s));
  EXPECT_TRUE(stalled.closed_by_server());
}

TEST(HubRtsp, EveryRequestNeedsTheCredentials) {
  const hub::Credentials credentials{"viewer", "se:cret"};
  hub::RtspServer server(settings(1, &credentials));
  PublishingCamera camera(server, "cam1", 1);
  struct Case {
    const char* what;
    std::string headers;
    bool accepted;
  };
  const Case cases[] = {
      {"none", "", false},
      {"wrong password", basic("viewer:secret"), false},
      {"wrong user", basic("viewe:se:cret"), false},
      {"password with more", basic("viewer:se:cret2"), false},
      {"user only", basic("viewer"), false},
      {"not base64", "Authorization: Basic !!!\r\n", false},
      {"another scheme", "Authorization: Digest username=\"viewer\"\r\n", false},
      {"right", basic("viewer:se:cret"), true},
  };
  // A session set up with the right credentials, which the requests below try to use.
  RtspConnection owner(server.port());
  const std::string right = basic("viewer:se:cret");
  std::string setup;
  eventually(
      [&] {
        setup = owner.request("SETUP", url(server, "cam1") + "/stream=0",
                              right + "Transport: RTP/AVP;unicast;client_port=9-10\r\n");
        return status_line(setup) != "RTSP/1.0 404 Not Found";
      },
      10s);
  ASSERT_EQ(status_line(setup), "RTSP/1.0 200 OK") << setup;
  const std::string session = header_value(setup, "Session");
  const std::string session_header = "Session: " + session.substr(0, session.find(';')) + "\r\n";

  for (const Case& c : cases) {
    // Those without a session each on a connection of its own; those of the session on the
    // owner's connection (a connection that names a session and closes ends its streams).
    for (const char* method :
         {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "GET_PARAMETER", "TEARDOWN"}) {
      SCOPED_TRACE(std::string(method) + " with " + c.what);
      const std::string m = method;
      if (c.accepted && m == "TEARDOWN") continue;  // below
      const bool of_session = m != "OPTIONS" && m != "DESCRIBE" && m != "SETUP";
      const std::string extra = m == "SETUP" ? "Transport: RTP/AVP;unicast;client_port=11-12\r\n"
                                : of_session ? session_header
                                             : "";
      const std::string location = url(server, "cam1") + (m == "SETUP" ? "/stream=0" : "");
      const std::string response =
          of_session ? owner.request(method, location, c.headers + extra)
                     : rtsp_request(server.port(), method, location, c.headers + extra);
      if (c.accepted) {
        EXPECT_EQ(status_line(response), "RTSP/1.0 200 OK") << response;
      } else {
        EXPECT_EQ(status_line(response), "RTSP/1.0 401 Unauthorized") << response;
        EXPECT_NE(response.find("WWW-Authenticate: Basic realm=\"frame-hub\"\r\n"),
                  std::string::npos)
            << response;
      }
    }
  }
  // The session has survived every refused TEARDOWN; the owner ends it.
  const std::string teardown =
      owner.request("TEARDOWN", url(server, "cam1"), right + session_header);
  EXPECT_EQ(status_line(teardown), "RTSP/1.0 200 OK") << teardown;

  // A real client: refused with the wrong password, served with the right one.
  const CommandResult refused = ffprobe(url(server, "cam1", "viewer:wrong@"));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("401"), std::string::npos) << refused.err;
  const CommandResult served = ffprobe(url(server, "cam1", "viewer:se%3Acret@"));
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find("codec_name=h264"), std::string::npos) << served.out;
}

TEST(HubRtsp, APortInUseIsAStartErrorWithTheReason) {
  TcpSocket taken;
  std::uint16_t port = 0;
  ASSERT_TRUE(can_listen_on(taken, 0, &port));
  try {
    hub::RtspServer server(hub::RtspSettings{"127.0.0.1", port, nullptr, 1});
    FAIL() << "listened on a port in use";
  } catch (const hub::RtspStartError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << message;
    EXPECT_NE(message.find("in use"), std::string::npos) << message;
  }
}

// A UDP socket on loopback that takes what is sent to it and is never read: where the server
// sends a player's RTP and RTCP.
class UdpSink {
 public:
  UdpSink() {
    // A port the system picks, and the next one, for RTCP; another pair when that one is taken.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      std::uint16_t rtp = 0;
      if (!bind_udp(fds_[0], 0, &rtp)) continue;
      if (bind_udp(fds_[1], static_cast<std::uint16_t>(rtp + 1), nullptr)) port_ = rtp;
    }
    if (port_ == 0) throw std::runtime_error("no two free UDP ports in a row");
  }
  ~UdpSink() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  std::uint16_t port() const { return port_; }

 private:
  static bool bind_udp(int& fd, std::uint16_t port, std::uint16_t* bound) {
    if (fd >= 0) close(fd);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (bound != nullptr) *bound = ntohs(address.sin_port);
    return true;
  }

  std::array<int, 2> fds_{-1, -1};
  std::uint16_t port_ = 0;
};

// A player that has set up the stream at `location` over UDP (to sockets that never read it) and
// plays it, then stays silent: neither a request nor an RTCP report, its connection left open.
class SilentUdpPlayer {
 public:
  SilentUdpPlayer(std::uint16_t port, const std::string& location)
      : connection_(port), play_(connection_.play_over_udp(location, sink_.port())) {}
  // The answer to its PLAY (or SETUP, when that failed).
  const std::string& play() const { return play_; }
  RtspConnection& connection() { return connection_; }

 private:
  UdpSink sink_;
  RtspConnection connection_;
  std::string play_;
};

// A server with camera cam1 sending 30 frames a second and a silent UDP player of it.
struct WatchedCamera {
  explicit WatchedCamera(const hub::RtspSettings& settings)
      : server(settings),
        camera(server, "cam1", 1),
        mounted(status_line(describe_once_mounted(server, "cam1"))),
        player(server.port(), url(server, "cam1")) {}
  // Whether both answered 200 OK.
  bool playing() const {
    return mounted == "RTSP/1.0 200 OK" && status_line(player.play()) == "RTSP/1.0 200 OK";
  }

  hub::RtspServer server;
  PublishingCamera camera;
  std::string mounted;  // the status line of the DESCRIBE that waited for the camera's mount
  SilentUdpPlayer player;
};

TEST(HubRtsp, APlayerThatVanishedLosesItsSessionAndItsConnection) {
  // The default: a session announces the timeout it is held to, 60 s at most (without a
  // timeout=N, RTSP's default of 60 s).
  {
    WatchedCamera watched(settings());
    ASSERT_TRUE(watched.playing()) << watched.player.play();
    const std::string& session = watched.player.connection().session();
    const std::size_t timeout = session.find(";timeout=");
    if (timeout != std::string::npos) {
      EXPECT_LE(std::stoi(session.substr(timeout + 9)), 60) << session;
    }
  }
  // A player that sets up a stream over UDP, then neither sends a request nor an RTCP report nor
  // closes its connection, as a machine that left the network: with a 2 s timeout its session
  // goes within 3 s (the server looks every second), and its connection with it.
  hub::ClientSlots slots(10);
  WatchedCamera watched(settings(1, nullptr, &slots, 2s));
  ASSERT_TRUE(watched.playing()) << watched.player.play();
  const hub::RtspServer& server = watched.server;
  RtspConnection& player = watched.player.connection();
  EXPECT_NE(player.session().find(";timeout=2"), std::string::npos) << player.session();
  EXPECT_EQ(server.encoders_running(), 1u);
  EXPECT_TRUE(eventually(
      [&] {
        return server.clients() == std::map<std::string, int>{{"cam1", 1}};
      },
      2s));
  EXPECT_TRUE(eventually([&] { return server.encoders_running() == 0; }, 5s));
  // The count of sessions is taken at the server's next look, a second at most after.
  EXPECT_TRUE(eventually([&] { return server.clients().empty(); }, 2s));
  EXPECT_TRUE(player.closed_by_server());
  // Its slot is given back when the server lets go of the connection, just after the close.
  EXPECT_TRUE(eventually([&] { return slots.taken() == 0; }, 2s)) << slots.taken();
}

TEST(HubRtsp, APlayerThatJoinsARunningStreamStartsAtAKeyFrameAtOnce) {
  // A camera sending 30 frames a second (a key frame every 30), and one that has sent one frame
  // and fell silent: a player that joins the stream another player keeps running decodes the
  // camera's picture from its first frame on, not the decoder's grey while it waits for a key
  // frame, nor nothing until the camera sends again.
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent camera" : "camera at 30 frames a second");
    hub::RtspServer server(settings());
    const testing_support::Frame rgb565 = quadrants_frame();
    const cv::Mat picture = picture_of(rgb565, 1);
    std::unique_ptr<PublishingCamera> sending;
    if (silent)
      server.publish(camera_frame("cam1", 1, rgb565, picture));
    else
      sending = std::make_unique<PublishingCamera>(server, "cam1", 1);
    ASSERT_EQ(status_line(describe_once_mounted(server, "cam1")), "RTSP/1.0 200 OK");
    SilentUdpPlayer first(server.port(), url(server, "cam1"));
    ASSERT_EQ(status_line(first.play()), "RTSP/1.0 200 OK");
    std::this_thread::sleep_for(300ms);
    expect_client_decodes(url(server, "cam1"), 2, picture, true);
    EXPECT_EQ(server.encoders_running(), 1u);
  }
}

TEST(HubRtsp, StopsWhileAClientWatches) {
  auto server = std::make_unique<hub::RtspServer>(settings());
  const std::uint16_t port = server->port();
  {
    PublishingCamera camera(*server, "cam1", 1);
    ASSERT_EQ(status_line(describe_once_mounted(*server, "cam1")), "RTSP/1.0 200 OK");
  }
  // A client that plays the stream over its RTSP connection.
  RtspConnection client(port);
  const std::string play = client.play_over_this_connection(url(*server, "cam1"));
  ASSERT_EQ(status_line(play), "RTSP/1.0 200 OK") << play;

  server.reset();
  // The listening socket is closed, and so is the client's connection.
  TcpSocket socket;
  EXPECT_TRUE(can_listen_on(socket, port));
  EXPECT_TRUE(client.closed_by_server());
}

// --- In the real hub --------------------------------------------------------------------------

// A port of `type` (SOCK_STREAM, SOCK_DGRAM) on loopback that the system picked and that was free
// a moment ago: the hub takes its ports as numbers, and 0 means "no RTSP" to it.
std::uint16_t free_port(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// frame-hub with `args`, receiving on a UDP port and serving RTSP on a port picked for it (not
// 2015 and 8554, which other programs and tests may hold), HTTP on one it picks.
class RealHub {
 public:
  explicit RealHub(const std::vector<std::string>& args)
      : udp_port_(free_port(SOCK_DGRAM)), rtsp_port_(free_port(SOCK_STREAM)) {
    std::vector<std::string> argv{FRAME_HUB_PATH,
                                  "--port",
                                  std::to_string(udp_port_),
                                  "--http-port",
                                  "0",
                                  "--rtsp-port",
                                  std::to_string(rtsp_port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Subprocess>(argv);
    const std::string out = process_->read_until("Ctrl+C", 10s);
    const std::size_t at = out.find("browser:        http://127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("frame-hub did not start: " + out);
    http_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 33)));
  }
  std::uint16_t udp_port() const { return udp_port_; }
  std::uint16_t rtsp_port() const { return rtsp_port_; }
  std::uint16_t http_port() const { return http_port_; }
  std::string url(const std::string& id) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtsp_port_) + "/" + id;
  }

 private:
  std::uint16_t udp_port_;
  std::uint16_t rtsp_port_;
  std::uint16_t http_port_ = 0;
  std::unique_ptr<Subprocess> process_;
};

TEST(HubWithRtsp, RtspConnectionsCountTowardMaxClientsWithTheWebClients) {
  RealHub hub({"--max-clients", "5"});
  std::vector<std::unique_ptr<RtspConnection>> connections;
  std::vector<std::string> answers;
  for (int i = 0; i < 8; ++i) {
    connections.push_back(std::make_unique<RtspConnection>(hub.rtsp_port()));
    answers.push_back(status_line(connections.back()->request("OPTIONS", hub.url("x"))));
  }
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i + 1));
    EXPECT_EQ(answers[static_cast<std::size_t>(i)],
              i < 5 ? "RTSP/1.0 200 OK" : "RTSP/1.0 503 Service Unavailable");
    if (i >= 5) {
      EXPECT_TRUE(connections[static_cast<std::size_t>(i)]->closed_by_server());
    }
  }
  // The web server counts them too: every slot is taken.
  EXPECT_EQ(testing_support::http_get(hub.http_port(), "/cameras.json").status, 503);

  // A player that leaves gives its slot back; the next connection takes it.
  connections.front().reset();
  EXPECT_TRUE(eventually(
      [&] { return testing_support::http_get(hub.http_port(), "/cameras.json").status == 200; },
      5s));
  // (The web server gives its connection's slot back as it closes it: the first try may find
  // none.)
  std::unique_ptr<RtspConnection> next;
  EXPECT_TRUE(eventually(
      [&] {
        next = std::make_unique<RtspConnection>(hub.rtsp_port());
        return status_line(next->request("OPTIONS", hub.url("x"))) == "RTSP/1.0 200 OK";
      },
      5s));
}

// A connection that says nothing, never finishes its request, or is only ever asked for the
// password, gives its slot back 10 s after it connected, as HTTP's do; one whose request was
// answered is served on. (With a password asked, a free slot answers /cameras.json 401.)
TEST(HubWithRtsp, AConnectionWithoutACompleteRequestOrThePasswordIsClosedAfterTenSeconds) {
  RealHub hub({"--max-clients", "4", "--auth", "ann:s3cret"});
  RtspConnection silent(hub.rtsp_port()), partial(hub.rtsp_port()), asked(hub.rtsp_port()),
      player(hub.rtsp_port());
  const auto begin = std::chrono::steady_clock::now();
  const std::string password = basic("ann:s3cret");
  EXPECT_EQ(status_line(player.request("OPTIONS", hub.url("x"), password)), "RTSP/1.0 200 OK");
  EXPECT_EQ(status_line(asked.request("OPTIONS", hub.url("x"))), "RTSP/1.0 401 Unauthorized");
  partial.send_text("OPTIONS " + hub.url("x") + " RTSP/1.0\r\nCSeq: 1\r\n");
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(testing_support::http_get(hub.http_port(), "/cameras.json").status, 503)
      << "a connection was closed before 10 s";
  EXPECT_TRUE(eventually(
      [&] { return testing_support::http_get(hub.http_port(), "/cameras.json").status == 401; },
      10s))
      << "the connections without a request or the password hold their slots";
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 9s);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(partial.closed_by_server());
  EXPECT_TRUE(asked.closed_by_server());
  EXPECT_EQ(status_line(player.request("OPTIONS", hub.url("x"), password)), "RTSP/1.0 200 OK");
}

TEST(HubWithRtsp, CamerasJsonSaysWhoWatchesEachCamera) {
  RealHub hub({});
  const std::string id = "127.0.0.2";
  testing_support::LoopbackSender camera(net::Endpoint{0x7f000002, 0}, hub.udp_port());
  const auto datagrams = testing_support::slices(quadrants_frame());
  std::string body;
  const auto cameras_json_has = [&](const std::string& text) {
    return eventually(
        [&] {
          camera.send_all(datagrams);  // the camera stays live
          body = testing_support::http_get(hub.http_port(), "/cameras.json").body;
          return body.find(text) != std::string::npos;
        },
        5s);
  };
  EXPECT_TRUE(cameras_json_has(R"("id":")" + id + R"(")")) << body;
  EXPECT_TRUE(cameras_json_has(R"("clients":{"mjpeg":0,"live":0,"rtsp":0})")) << body;

  // Two MJPEG clients of the camera, one live page, one RTSP player.
  std::vector<std::unique_ptr<testing_support::TcpClient>> web;
  for (const std::string& request :
       {"GET /camera/" + id + "/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /camera/" + id + "/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        std::string("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n")}) {
    web.push_back(std::make_unique<testing_support::TcpClient>(hub.http_port()));
    ASSERT_TRUE(web.back()->send(request));
  }
  SilentUdpPlayer player(hub.rtsp_port(), hub.url(id));
  ASSERT_EQ(status_line(player.play()), "RTSP/1.0 200 OK");
  EXPECT_TRUE(cameras_json_has(R"("clients":{"mjpeg":2,"live":1,"rtsp":1})")) << body;

  // They leave.
  web.clear();
  const std::string teardown = player.connection().request(
      "TEARDOWN", hub.url(id), "Session: " + player.connection().session_id() + "\r\n");
  EXPECT_EQ(status_line(teardown), "RTSP/1.0 200 OK") << teardown;
  EXPECT_TRUE(cameras_json_has(R"("clients":{"mjpeg":0,"live":0,"rtsp":0})")) << body;
}

// The directory of GStreamer's plugins, as the library was built to look in.
std::string gstreamer_plugin_directory() {
  const CommandResult found =
      run_command({"/usr/bin/pkg-config", "--variable=pluginsdir", "gstreamer-1.0"});
  std::string directory = found.out;
  while (!directory.empty() && directory.back() == '\n') directory.pop_back();
  return directory;
}

TEST(HubWithRtsp, AStartUpFailureOfAServerSaysWhatToDo) {
  // Another program holds the port.
  TcpSocket taken;
  std::uint16_t port = 0;
  ASSERT_TRUE(can_listen_on(taken, 0, &port));
  // GStreamer without x264enc: only the plugins of the other elements, in a registry of its own.
  const TempFolder plugins("hub-plugins");
  const std::string directory = gstreamer_plugin_directory();
  for (const char* plugin : {"libgstapp.so", "libgstvideoconvertscale.so", "libgstrtp.so"})
    ASSERT_EQ(symlink((directory + "/" + plugin).c_str(), plugins.file(plugin).c_str()), 0)
        << directory << "/" << plugin;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"port in use",
       {"--http-port", "0", "--rtsp-port", std::to_string(port)},
       {},
       {"127.0.0.1:" + std::to_string(port), "in use", "--rtsp-port N", "--rtsp-port 0"}},
      // The web server's port likewise, with its own option named.
      {"HTTP port in use",
       {"--http-port", std::to_string(port), "--rtsp-port", "0"},
       {},
       {"127.0.0.1:" + std::to_string(port), "in use", "--http-port N"}},
      {"no x264enc",
       {"--http-port", "0", "--rtsp-port", std::to_string(free_port(SOCK_STREAM))},
       {"GST_PLUGIN_SYSTEM_PATH_1_0=" + plugins.path(), "GST_PLUGIN_PATH_1_0",
        "GST_REGISTRY_1_0=" + plugins.file("registry.bin")},
       {"x264enc", "gstreamer1.0-plugins-ugly", "--rtsp-port 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{FRAME_HUB_PATH, "--port", std::to_string(free_port(SOCK_DGRAM))};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess hub(argv, c.env, true);
    ASSERT_EQ(hub.wait_exit(20s), std::optional<int>(1)) << hub.errors();
    const std::string err = hub.errors();
    EXPECT_EQ(err.rfind("frame-hub: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const std::string& text : c.said)
      EXPECT_NE(err.find(text), std::string::npos) << text << " in " << err;
  }
}

}  // namespace
