// frame-hub's RTSP outlet, in process on loopback, against real clients: ffprobe, and GStreamer's
// rtspsrc with the H.264 decoder of libav, each a program of its own; and the login delays it
// shares with HTTP, against a guesser.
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
#include <regex>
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
#include "hub/access/credentials.h"
#include "hub/access/login_delays.h"
#include "hub/base/client_slots.h"
#include "hub/rtsp/camera_stream.h"
#include "hub/rtsp/rtsp_connections.h"
#include "hub/rtsp/rtsp_server.h"
#include "hub/video/camera_encoders.h"
#include "picture/convert_frame.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/frames.h"
#include "support/hub_client.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using testing_support::close_wait_connections;
using testing_support::CommandResult;
using testing_support::eventually;
using testing_support::ffprobe;
using testing_support::read_head;
using testing_support::run_command;
using testing_support::Subprocess;
using testing_support::TcpClient;
using testing_support::TempFolder;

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

// A frame as the intake makes it: its picture at `scale` made when an outlet asks.
std::shared_ptr<const hub::CameraFrame> camera_frame(const std::string& id, std::uint64_t number,
                                                     const testing_support::Frame& rgb565,
                                                     int scale) {
  auto frame = std::make_shared<hub::CameraFrame>();
  frame->camera_id = id;
  frame->number = number;
  frame->completed = std::chrono::steady_clock::now();
  frame->rgb565 = rgb565;
  frame->convert_when_asked(scale);
  return frame;
}

// A camera sending the quadrants every `period` (30 frames a second) into `sink`, from construction
// until destruction, as the hub's intake thread would.
class PublishingCamera {
 public:
  PublishingCamera(hub::FrameSink& sink, std::string id, int scale,
                   std::chrono::milliseconds period = 33ms)
      : rgb565_(quadrants_frame()), picture_(picture_of(rgb565_, scale)) {
    thread_ = std::thread([this, &sink, id, scale, period] {
      std::uint64_t number = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        sink.publish(camera_frame(id, ++number, rgb565_, scale));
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

// The RTSP server as the hub runs it: beside the cameras' encoders, whose samples it sends, the
// two of them published each camera's frames, as the hub's intake does.
class ServedRtsp : public hub::FrameSink {
 public:
  explicit ServedRtsp(hub::RtspSettings settings) : server_(with_encoders(settings, encoders_)) {}
  void publish(std::shared_ptr<const hub::CameraFrame> frame) override {
    server_.publish(frame);
    encoders_.publish(frame);
  }
  void forget(const std::string& camera_id) override {
    server_.forget(camera_id);
    encoders_.forget(camera_id);
  }
  std::uint16_t port() const { return server_.port(); }
  std::map<std::string, int> clients() const { return server_.clients(); }
  // How many cameras' encoders run: one while anyone watches a camera, whatever their number.
  std::size_t encoders_running() const { return encoders_.running(); }
  std::size_t medias_running() const { return server_.medias_running(); }

 private:
  static hub::RtspSettings with_encoders(hub::RtspSettings settings,
                                         hub::CameraEncoders& encoders) {
    settings.encoders = &encoders;
    return settings;
  }
  hub::CameraEncoders encoders_;
  hub::RtspServer server_;
};

std::string url(const ServedRtsp& server, const std::string& id,
                const std::string& user_info = "") {
  return "rtsp://" + user_info + "127.0.0.1:" + std::to_string(server.port()) + "/" + id;
}

hub::RtspSettings settings(int scale = 1, const hub::Credentials* credentials = nullptr,
                           hub::ClientSlots* slots = nullptr,
                           std::chrono::seconds session_timeout = 60s) {
  return hub::RtspSettings{"127.0.0.1", 0, credentials, scale, slots, session_timeout};
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The Transport header line of a SETUP that asks for RTP and RTCP on UDP ports `rtp` and `rtp` + 1.
std::string udp_transport(std::uint16_t rtp) {
  return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp) + "-" +
         std::to_string(rtp + 1) + "\r\n";
}

// An RTSP connection to the server on loopback; its requests wait at most 10 s for an answer.
class RtspConnection {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, when not the system's default.
  explicit RtspConnection(std::uint16_t port, int receive_buffer = 0)
      : socket_(port, receive_buffer) {
    const timeval timeout{10, 0};
    if (setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
      throw std::runtime_error(std::string("setsockopt: ") + std::strerror(errno));
  }

  // Sends a request and returns the response (head and body) as received, or what came before
  // the server closed the connection or 10 s passed.
  std::string request(const std::string& method, const std::string& location,
                      const std::string& headers = "") {
    const std::string text = method + " " + location +
                             " RTSP/1.0\r\nCSeq: " + std::to_string(++sequence_) + "\r\n" +
                             headers + "\r\n";
    send_text(text);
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
    return setup_and_play(location, udp_transport(rtp));
  }

  // The Session header of the last SETUP answered 200 OK ("ID;timeout=SECONDS").
  const std::string& session() const { return session_; }
  // Its Transport header, as the server chose it.
  const std::string& transport() const { return transport_; }
  std::string session_id() const { return session_.substr(0, session_.find(';')); }

  // SETUP of the stream at `location` with `transport` (a Transport header line), in a new
  // session; its response. One answered 200 OK becomes session() and transport().
  std::string setup(const std::string& location, const std::string& transport) {
    const std::string response = request("SETUP", location + "/stream=0", transport);
    if (response.rfind("RTSP/1.0 200 OK\r\n", 0) == 0) {
      session_ = testing_support::header_field(response, "Session");
      transport_ = testing_support::header_field(response, "Transport");
    }
    return response;
  }

  std::string setup_and_play(const std::string& location, const std::string& transport) {
    const std::string response = setup(location, transport);
    if (response.rfind("RTSP/1.0 200 OK\r\n", 0) != 0) return response;
    return request("PLAY", location, "Session: " + session_id() + "\r\n");
  }

  // Reads (and drops) what comes until the server closes the connection; false when it has not
  // within 10 s (a stream that keeps coming included).
  // Sends `text` as it is.
  void send_text(const std::string& text) {
    if (!socket_.send(text)) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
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
  testing_support::TcpClient socket_;
  int sequence_ = 0;
  std::string session_;
  std::string transport_;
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

// The stream at `location` as ffprobe reads it over RTSP on TCP.
CommandResult probe_stream(const std::string& location) {
  return ffprobe(location, "stream=codec_name,profile,width,height", "default=noprint_wrappers=1",
                 {"-rtsp_transport", "tcp"}, 20s);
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
    ServedRtsp server(settings(c.scale));
    PublishingCamera camera(server, "cam1", c.scale);
    const CommandResult probe = probe_stream(url(server, "cam1"));
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("profile=Constrained Baseline"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find(c.size), std::string::npos) << probe.out;
  }
}

// Every media's source is, for a moment on its way to playing, given the pipeline's clock but
// not yet its base time. A sample that the camera's encoder hands over then must not be stamped
// with the clock's absolute time (the stream's sink would wait hours for it, and every player
// with it): the source gets the camera's newest key frame once it plays instead.
TEST(CameraStream, ASampleHandedOverBeforeTheSourcePlaysIsNotStampedAheadOfItsTime) {
  gst_init(nullptr, nullptr);
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=source is-live=true format=time do-timestamp=true"
      " ! appsink name=sink sync=false",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  hub::CameraEncoders encoders;
  auto stream = std::make_shared<hub::CameraStream>("cam1", encoders);
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  stream->attach(source);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstClock* clock = gst_system_clock_obtain();
  gst_element_set_clock(source, clock);
  gst_object_unref(clock);

  const testing_support::Frame rgb565 = quadrants_frame();
  encoders.publish(camera_frame("cam1", 1, rgb565, 1));
  EXPECT_EQ(encoders.running(), 1u);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
  const GstClockTime now = gst_element_get_current_running_time(pipeline);
  ASSERT_NE(sample, nullptr);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  EXPECT_LE(GST_BUFFER_PTS(buffer), now);
  EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) << "not a key frame";
  GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  EXPECT_STREQ(gst_structure_get_name(caps), "video/x-h264");
  gst_sample_unref(sample);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  stream->detach_all();
  // Nobody watches: the camera's encoder stops.
  EXPECT_EQ(encoders.running(), 0u);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

// The camera's one encoder keys every second of the frames' own times, whatever their rate, and
// once for the player that joins; never twice in a row (a second encoder's own key frames once
// came 33 ms after the forced ones), and every packet carries its time.
TEST(HubRtsp, AKeyFrameComesEverySecondAtAnyFrameRateAndNoneInPairs) {
  for (const auto period : {200ms, 33ms}) {
    SCOPED_TRACE("a frame every " + std::to_string(period.count()) + " ms");
    ServedRtsp server(settings());
    PublishingCamera camera(server, "cam1", 1, period);
    const CommandResult probe = ffprobe(
        url(server, "cam1"), "packet=pts_time,flags", "default=noprint_wrappers=1",
        {"-rtsp_transport", "tcp", "-read_intervals", "%+4", "-select_streams", "v:0"}, 30s);
    ASSERT_EQ(probe.status, 0) << probe.err;
    // Per packet "pts_time=SECONDS" then "flags=K_" for a key frame: the stream's own times.
    // FFmpeg's parser loses the time of the first packet it reads from a network (it knows no
    // place of it in a file, and takes that for a frame's start only at 0), whatever the stream:
    // that one alone may say N/A.
    std::vector<double> keys;
    double last = 0;
    int packets = 0, untimed = 0;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("pts_time=", 0) == 0 && ++packets > 1) {
        if (line == "pts_time=N/A")
          ++untimed;
        else
          last = std::stod(line.substr(9));
      }
      if (line.rfind("flags=K", 0) == 0) keys.push_back(last);
    }
    EXPECT_EQ(untimed, 0) << probe.out;
    ASSERT_GE(keys.size(), 3u) << probe.out;
    for (std::size_t i = 1; i < keys.size(); ++i) {
      EXPECT_LE(keys[i] - keys[i - 1], 1.25) << probe.out;
      // The player's own key frame, then one a second (of the frames' times: the first, pushed
      // as the media starts, may be stamped later than its frame came).
      EXPECT_GE(keys[i] - keys[i - 1], 0.5) << "key frames in a pair at " << keys[i] << " s\n"
                                            << probe.out;
    }
    EXPECT_LE(last - keys.back(), 1.25) << probe.out;
  }
}

TEST(HubRtsp, AGstreamerClientDecodesThePattern) {
  ServedRtsp server(settings());
  PublishingCamera camera(server, "cam1", 1);
  expect_client_decodes(url(server, "cam1"), 10, camera.picture(), true);
}

TEST(HubRtsp, FourClientsAtOnceAllGetFramesFromOneEncoder) {
  ServedRtsp server(settings());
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
std::string describe_once_mounted(const ServedRtsp& server, const std::string& id) {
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
  ServedRtsp server(settings());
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
  ServedRtsp server(settings());
  const testing_support::Frame rgb565 = quadrants_frame();
  server.publish(camera_frame("gone", 1, rgb565, 1));
  ASSERT_EQ(status_line(describe_once_mounted(server, "gone")), "RTSP/1.0 200 OK");
  server.forget("gone");
  EXPECT_TRUE(eventually(
      [&] {
        return status_line(rtsp_request(server.port(), "DESCRIBE", url(server, "gone"))) ==
               "RTSP/1.0 404 Not Found";
      },
      5s));
  server.publish(camera_frame("gone", 1, rgb565, 1));
  EXPECT_EQ(status_line(describe_once_mounted(server, "gone")), "RTSP/1.0 200 OK");
}

TEST(HubRtsp, ASilentCameraIsStillServedItsLastFrame) {
  ServedRtsp server(settings());
  const testing_support::Frame rgb565 = quadrants_frame();
  server.publish(camera_frame("quiet", 1, rgb565, 1));
  // A new media starts from the camera's newest frame rather than waiting for the next one
  // (the server would give up after 20 s; this request after 10 s).
  const std::string response = describe_once_mounted(server, "quiet");
  EXPECT_EQ(status_line(response), "RTSP/1.0 200 OK") << response;
  EXPECT_NE(response.find("a=rtpmap:96 H264/90000"), std::string::npos) << response;
}

// The server looks at a frame's size only: a camera nobody asks for is never converted, not for
// its mount either. Its newest frame is, on the server's threads, once a media is made for it.
TEST(HubRtsp, ACameraIsConvertedOnlyOnceItsStreamIsAskedFor) {
  ServedRtsp server(settings());
  const testing_support::Frame rgb565 = quadrants_frame();
  const auto older = camera_frame("cam1", 1, rgb565, 1);
  const auto newest = camera_frame("cam1", 2, rgb565, 1);
  server.publish(older);
  server.publish(newest);
  EXPECT_EQ(older->conversions(), 0);
  EXPECT_EQ(newest->conversions(), 0);
  ASSERT_EQ(status_line(describe_once_mounted(server, "cam1")), "RTSP/1.0 200 OK");
  EXPECT_EQ(newest->conversions(), 1);
  EXPECT_EQ(older->conversions(), 0);
}

TEST(HubRtsp, AStalledClientIsCutWithinTenSecondsAndDelaysNeitherTheOthersNorTheIntake) {
  hub::ClientSlots slots(10);
  ServedRtsp server(settings(4, nullptr, &slots));
  // At 640x480, so that the stream's bytes (the camera's one encoder, which spends few on a
  // still picture) fill the stalled client's window within a second.
  PublishingCamera camera(server, "cam1", 4);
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
  ServedRtsp server(settings(1, &credentials));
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
  const std::string session = testing_support::header_field(setup, "Session");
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
  const CommandResult refused = probe_stream(url(server, "cam1", "viewer:wrong@"));
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("401"), std::string::npos) << refused.err;
  const CommandResult served = probe_stream(url(server, "cam1", "viewer:se%3Acret@"));
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find("codec_name=h264"), std::string::npos) << served.out;
}

TEST(HubRtsp, APortInUseIsAStartErrorWithTheReason) {
  const testing_support::TcpListener taken;
  const std::uint16_t port = taken.port();
  try {
    ServedRtsp server(hub::RtspSettings{"127.0.0.1", port, nullptr, 1});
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
  // The socket of port() + 1, where a player's RTCP comes from.
  int rtcp_fd() const { return fds_[1]; }
  // The SSRC of the next RTP packet to come, after those waiting; 0 when none came within 2 s.
  std::uint32_t next_rtp_ssrc() const {
    std::array<std::uint8_t, 2048> packet{};
    while (recv(fds_[0], packet.data(), packet.size(), MSG_DONTWAIT) > 0) {
    }
    const timeval timeout{2, 0};
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (recv(fds_[0], packet.data(), packet.size(), 0) < 12) return 0;
    return std::uint32_t{packet[8]} << 24 | std::uint32_t{packet[9]} << 16 |
           std::uint32_t{packet[10]} << 8 | packet[11];
  }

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
  const UdpSink& sink() const { return sink_; }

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

  ServedRtsp server;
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
  const ServedRtsp& server = watched.server;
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

// An RTCP receiver report of `ssrc` with its CNAME, as a player sends one every few seconds: RR
// (no report block), then SDES.
std::vector<std::uint8_t> receiver_report(std::uint32_t ssrc) {
  std::vector<std::uint8_t> packet = {0x80, 201, 0,   1, 0, 0, 0, 0,  // RR, 2 words
                                      0x81, 202, 0,   2, 0, 0, 0, 0,  // SDES, one chunk, 3 words
                                      1,    1,   'p', 0};             // CNAME "p", end
  for (const std::size_t at : {std::size_t{4}, std::size_t{12}})
    for (std::size_t i = 0; i < 4; ++i)
      packet[at + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  return packet;
}

void send_udp(int fd, const std::vector<std::uint8_t>& datagram, std::uint16_t port) {
  const sockaddr_in to = loopback(port);
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) != static_cast<ssize_t>(datagram.size()))
    throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
}

// The server's RTCP port in the Transport of a SETUP answer ("...;server_port=RTP-RTCP;...").
std::uint16_t server_rtcp_port(const std::string& transport) {
  const std::size_t at = transport.find("server_port=");
  const std::size_t dash = transport.find('-', at);
  if (at == std::string::npos || dash == std::string::npos)
    throw std::runtime_error("no server_port in " + transport);
  return static_cast<std::uint16_t>(std::stoi(transport.substr(dash + 1)));
}

// The stream's SSRC in the Transport of a SETUP answer ("...;ssrc=HEX;...").
std::uint32_t stream_ssrc(const std::string& transport) {
  const std::size_t at = transport.find("ssrc=");
  if (at == std::string::npos) throw std::runtime_error("no ssrc in " + transport);
  return static_cast<std::uint32_t>(std::stoul(transport.substr(at + 5), nullptr, 16));
}

// RTP goes over unicast UDP or over the RTSP connection, as the player asks; multicast, which
// would send the camera to a group that a client names, is refused.
TEST(HubRtsp, StreamsGoOverUnicastUdpOrTheConnectionNeverMulticast) {
  ServedRtsp server(settings());
  PublishingCamera camera(server, "cam1", 1);
  ASSERT_EQ(status_line(describe_once_mounted(server, "cam1")), "RTSP/1.0 200 OK");
  const UdpSink sink;
  const std::string client_ports =
      std::to_string(sink.port()) + "-" + std::to_string(sink.port() + 1);
  struct Case {
    std::string transport;
    const char* answer;
  };
  const Case cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTSP/1.0 200 OK"},
      {"RTP/AVP;unicast;client_port=" + client_ports, "RTSP/1.0 200 OK"},
      {"RTP/AVP;multicast", "RTSP/1.0 461 Unsupported transport"},
      {"RTP/AVP;multicast;destination=239.255.0.1;port=5000-5001;ttl=1",
       "RTSP/1.0 461 Unsupported transport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    RtspConnection player(server.port());
    const std::string setup = player.request("SETUP", url(server, "cam1") + "/stream=0",
                                             "Transport: " + c.transport + "\r\n");
    EXPECT_EQ(status_line(setup), c.answer) << setup;
  }
}

// A session is kept by RTCP from its player's address and RTCP port only, and nobody else's
// reports reach the stream's RTP session. Players that sent one report from their RTCP port, as
// players do, then went silent while another socket goes on sending reports to the server's RTCP
// port: from another address (127.0.0.9) with the player's SSRC, a new one or the stream's own
// (which the stream would take for a collision, and change its SSRC under every player), or from
// the player's address on another port. Each session expires as if nothing came, and the stream
// keeps its SSRC; the session whose reports keep coming from its player's RTCP port lives on.
TEST(HubRtsp, RtcpFromAnotherSenderThanThePlayerKeepsNoSessionAliveAndChangesNothing) {
  enum class Ssrc { player, another, stream };
  struct Case {
    const char* what;
    std::uint32_t from;  // the sender's address
    Ssrc ssrc;           // whom its reports say they are from
  };
  const Case cases[] = {
      {"another address, the player's SSRC", 0x7f000009, Ssrc::player},
      {"another address, another SSRC", 0x7f000009, Ssrc::another},
      {"another address, the stream's SSRC", 0x7f000009, Ssrc::stream},
      {"the player's address on another port, the player's SSRC", 0x7f000001, Ssrc::player},
  };
  const auto timeout = 2s;
  ServedRtsp server(settings(1, nullptr, nullptr, timeout));
  PublishingCamera camera(server, "cam1", 1);
  ASSERT_EQ(status_line(describe_once_mounted(server, "cam1")), "RTSP/1.0 200 OK");

  struct Reported {
    std::unique_ptr<SilentUdpPlayer> player;
    std::uint32_t ssrc;                                       // the sender's
    std::uint16_t to;                                         // the server's RTCP port
    std::unique_ptr<testing_support::LoopbackSender> sender;  // null: the player's RTCP socket
    void report() const {
      if (sender)
        sender->send(receiver_report(ssrc));
      else
        send_udp(player->sink().rtcp_fd(), receiver_report(ssrc), to);
    }
  };
  std::vector<Reported> reported;
  const auto add = [&](const char* what, std::uint32_t from, std::uint32_t player_ssrc,
                       std::uint32_t sender_ssrc) {
    SCOPED_TRACE(what);
    Reported r{std::make_unique<SilentUdpPlayer>(server.port(), url(server, "cam1")), sender_ssrc,
               0, nullptr};
    ASSERT_EQ(status_line(r.player->play()), "RTSP/1.0 200 OK") << r.player->play();
    r.to = server_rtcp_port(r.player->connection().transport());
    // The player's first report, from its RTCP port: the server knows its SSRC from there.
    send_udp(r.player->sink().rtcp_fd(), receiver_report(player_ssrc), r.to);
    if (from != 0)
      r.sender = std::make_unique<testing_support::LoopbackSender>(net::Endpoint{from, 0}, r.to);
    reported.push_back(std::move(r));
  };
  // The player whose session is kept, first: its SETUP tells the stream's SSRC.
  add("the player's own RTCP port", 0, 0x3000, 0x3000);
  ASSERT_EQ(reported.size(), 1u);
  const std::uint32_t stream = stream_ssrc(reported.front().player->connection().transport());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::uint32_t ssrc = 0x1000 + static_cast<std::uint32_t>(i);
    add(cases[i].what, cases[i].from, ssrc,
        cases[i].ssrc == Ssrc::player    ? ssrc
        : cases[i].ssrc == Ssrc::another ? 0x2000 + ssrc
                                         : stream);
  }
  ASSERT_EQ(reported.size(), std::size(cases) + 1);
  const std::map<std::string, int> all{{"cam1", static_cast<int>(reported.size())}};
  ASSERT_TRUE(eventually([&] { return server.clients() == all; }, 2s));

  // Five reports a second from each sender, for twice the timeout.
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < 2 * timeout) {
    for (const Reported& r : reported) r.report();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(server.clients(), (std::map<std::string, int>{{"cam1", 1}}))
      << "the reports of other senders kept sessions alive, or the player's own did not";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(reported[i + 1].player->connection().closed_by_server());
  }
  // The first player's session is the one alive, with no request since its PLAY, and its stream
  // is still the one it set up.
  EXPECT_EQ(reported.front().player->sink().next_rtp_ssrc(), stream);
  RtspConnection& kept = reported.front().player->connection();
  const std::string alive =
      kept.request("GET_PARAMETER", url(server, "cam1"), "Session: " + kept.session_id() + "\r\n");
  EXPECT_EQ(status_line(alive), "RTSP/1.0 200 OK") << alive;
}

TEST(HubRtsp, APlayerThatJoinsARunningStreamStartsAtAKeyFrameAtOnce) {
  // A camera sending 30 frames a second (a key frame every 30), and one that has sent one frame
  // and fell silent: a player that joins the stream another player keeps running decodes the
  // camera's picture from its first frame on, not the decoder's grey while it waits for a key
  // frame, nor nothing until the camera sends again.
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent camera" : "camera at 30 frames a second");
    ServedRtsp server(settings());
    const testing_support::Frame rgb565 = quadrants_frame();
    const cv::Mat picture = picture_of(rgb565, 1);
    std::unique_ptr<PublishingCamera> sending;
    if (silent)
      server.publish(camera_frame("cam1", 1, rgb565, 1));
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
  auto server = std::make_unique<ServedRtsp>(settings());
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
  EXPECT_TRUE(testing_support::can_listen_on(port));
  EXPECT_TRUE(client.closed_by_server());
}

// --- In the real hub --------------------------------------------------------------------------

// A UDP port on loopback that the system picked and that was free a moment ago, as
// free_tcp_port() is a TCP one: the hub takes its ports as numbers, and 0 means "no RTSP" to it.
std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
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
      : udp_port_(free_udp_port()), rtsp_port_(testing_support::free_tcp_port()) {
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
    // "http://127.0.0.1:PORT/", or "http://HOST:PORT/" with --listen 0.0.0.0.
    const std::size_t at = out.find("browser:        http://");
    const std::size_t colon = out.find(':', at + 23);
    if (at == std::string::npos || colon == std::string::npos)
      throw std::runtime_error("frame-hub did not start: " + out);
    http_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(colon + 1)));
  }
  std::uint16_t udp_port() const { return udp_port_; }
  std::uint16_t rtsp_port() const { return rtsp_port_; }
  std::uint16_t http_port() const { return http_port_; }
  pid_t pid() const { return process_->pid(); }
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
  EXPECT_TRUE(cameras_json_has(R"("clients":{"mjpeg":0,"live":0,"rtsp":0,"webrtc":0})")) << body;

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
  // The page shows the camera.
  read_head(*web.back(), 5s);
  ASSERT_TRUE(web.back()->send(testing_support::websocket_text("watch " + id + "=raw")));
  SilentUdpPlayer player(hub.rtsp_port(), hub.url(id));
  ASSERT_EQ(status_line(player.play()), "RTSP/1.0 200 OK");
  EXPECT_TRUE(cameras_json_has(R"("clients":{"mjpeg":2,"live":1,"rtsp":1,"webrtc":0})")) << body;

  // They leave.
  web.clear();
  const std::string teardown = player.connection().request(
      "TEARDOWN", hub.url(id), "Session: " + player.connection().session_id() + "\r\n");
  EXPECT_EQ(status_line(teardown), "RTSP/1.0 200 OK") << teardown;
  EXPECT_TRUE(cameras_json_has(R"("clients":{"mjpeg":0,"live":0,"rtsp":0,"webrtc":0})")) << body;
}

// An IPv4 or IPv6 socket of a process, as the kernel lists it in /proc/PID/net/{udp,tcp,udp6,tcp6}.
struct InetSocket {
  std::string table;    // "udp", "tcp", "udp6", "tcp6"
  std::string address;  // the local address, dotted for IPv4, the kernel's hex for IPv6
  std::uint16_t port;   // the local port
};

std::string describe(const InetSocket& socket) {
  return socket.table + " " + socket.address + ":" + std::to_string(socket.port);
}

// The sockets that process `pid` holds open, of every IP table.
std::vector<InetSocket> inet_sockets_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;  // "socket:[INODE]" of each descriptor that is a socket
  GDir* fds = g_dir_open((proc + "/fd").c_str(), 0, nullptr);
  if (fds == nullptr) throw std::runtime_error("cannot list " + proc + "/fd");
  while (const gchar* fd = g_dir_read_name(fds)) {
    gchar* target = g_file_read_link((proc + "/fd/" + fd).c_str(), nullptr);
    if (target != nullptr && g_str_has_prefix(target, "socket:["))
      inodes.emplace_back(target + 8, std::strlen(target) - 9);
    g_free(target);
  }
  g_dir_close(fds);
  std::vector<InetSocket> sockets;
  for (const std::string table : {"udp", "tcp", "udp6", "tcp6"}) {
    // "sl local remote st queues timer retransmits uid timeout inode ...", the local address as
    // hex "0100007F:1F90" (IPv4 in the kernel's byte order).
    std::ifstream lines(proc + "/net/" + table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      const std::size_t colon = local.find(':');
      InetSocket socket{
          table, local.substr(0, colon),
          static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16))};
      if (socket.address.size() == 8) {
        const in_addr address{static_cast<in_addr_t>(std::stoul(socket.address, nullptr, 16))};
        socket.address = inet_ntoa(address);
      }
      sockets.push_back(socket);
    }
  }
  return sockets;
}

// A player over UDP meets the hub on its --listen address only: the RTP and RTCP sockets of its
// stream are bound there, as are the servers' (the camera intake on its port, which takes every
// address, aside). With --listen 0.0.0.0 they take every IPv4 address, as the servers do. Never an
// IPv6 socket, which a hub on IPv4 has no use for.
TEST(HubWithRtsp, AUdpPlayerMeetsTheHubOnItsListenAddressOnly) {
  for (const std::string listen : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE("--listen " + listen);
    RealHub hub({"--listen", listen});
    const std::string id = "127.0.0.2";
    const testing_support::FrameStreamer camera({0x7f000002, 0}, quadrants_frame(), 30,
                                                hub.udp_port());
    const TempFolder folder("hub-rtsp");
    const std::string path = folder.file("frames.bgr");
    // Two seconds of frames, for the sockets to be looked at while they flow.
    Subprocess player(gst_client(hub.url(id), "udp", 60, path), {}, true);
    std::vector<std::string> elsewhere;  // sockets off the listen address, each once
    std::size_t most_media_sockets = 0;
    const auto look = [&] {
      std::size_t media_sockets = 0;
      for (const InetSocket& socket : inet_sockets_of(hub.pid())) {
        if (socket.table == "udp" && socket.port == hub.udp_port()) continue;  // the intake
        const bool media = socket.table == "udp";
        media_sockets += media ? 1 : 0;
        // Connections accepted on 0.0.0.0 are on the address they came to.
        const bool on_listen_address = socket.address == listen || (!media && listen == "0.0.0.0" &&
                                                                    socket.address == "127.0.0.1");
        const std::string text = describe(socket);
        if (!on_listen_address &&
            std::find(elsewhere.begin(), elsewhere.end(), text) == elsewhere.end())
          elsewhere.push_back(text);
      }
      most_media_sockets = std::max(most_media_sockets, media_sockets);
    };
    const cv::Mat picture = picture_of(quadrants_frame(), 1);
    const auto played = [&] { return read_frames(path, picture).size() >= 59; };
    eventually(
        [&] {
          look();
          return !player.running() || played();
        },
        30s);
    player.wait_exit(1s);
    EXPECT_TRUE(played()) << player.errors();
    EXPECT_EQ(most_media_sockets, 2u) << "the stream's RTP and RTCP sockets";
    std::string listed;
    for (const std::string& text : elsewhere) listed += text + "\n";
    EXPECT_TRUE(elsewhere.empty()) << listed;
  }
}

// The UDP sockets of `hub` but its camera intake's: its streams' RTP and RTCP sockets.
std::size_t media_sockets_of(const RealHub& hub) {
  const std::vector<InetSocket> sockets = inet_sockets_of(hub.pid());
  return static_cast<std::size_t>(
      std::count_if(sockets.begin(), sockets.end(), [&](const InetSocket& socket) {
        return socket.table.rfind("udp", 0) == 0 &&
               !(socket.table == "udp" && socket.port == hub.udp_port());
      }));
}

// The session ID in the Session header of `response` ("" without one).
std::string session_id_of(const std::string& response) {
  const std::string session = testing_support::header_field(response, "Session");
  return session.substr(0, session.find(';'));
}

// One connection sets up a few sessions at most (a player needs one per stream it plays), and
// the hub no more than --max-clients in all: a SETUP past either bound is answered 503 at once,
// without a session or a socket made for it, and its connection is served on. A session that goes
// (torn down, or its connection closed) frees its place at once; a player on another connection
// is served throughout.
TEST(HubWithRtsp, SessionsAreBoundedPerConnectionAndInAll) {
  const int per_connection = hub::RtspConnections::SESSIONS_PER_CONNECTION;
  const int max_clients = per_connection + 2;
  RealHub hub({"--max-clients", std::to_string(max_clients)});
  const std::string id = "127.0.0.2";
  const testing_support::FrameStreamer camera({0x7f000002, 0}, quadrants_frame(), 30,
                                              hub.udp_port());
  const std::string location = hub.url(id);
  std::size_t most_sockets = 0;
  // A SETUP over UDP in a new session on `connection`; its status line.
  std::uint16_t next_port = 20000;
  const auto setup = [&](RtspConnection& connection, std::string* session = nullptr) {
    const std::string response = connection.setup(location, udp_transport(next_port));
    next_port = static_cast<std::uint16_t>(next_port + 2);
    most_sockets = std::max(most_sockets, media_sockets_of(hub));
    if (session != nullptr) *session = session_id_of(response);
    return status_line(response);
  };
  const std::string ok = "RTSP/1.0 200 OK";
  const std::string refused = "RTSP/1.0 503 Service Unavailable";

  // One connection asks for three times its share, each SETUP without a Session header.
  auto greedy = std::make_unique<RtspConnection>(hub.rtsp_port());
  std::vector<std::string> answers;
  std::vector<std::string> sessions;
  const auto greedy_setup = [&] {
    std::string session;
    answers.push_back(setup(*greedy, &session));
    if (!session.empty()) sessions.push_back(session);
    return answers.back();
  };
  // Not found before the camera's first frame.
  ASSERT_TRUE(eventually(
      [&] {
        answers.clear();
        return greedy_setup() != "RTSP/1.0 404 Not Found";
      },
      10s));
  while (answers.size() < static_cast<std::size_t>(3 * per_connection)) greedy_setup();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE("SETUP " + std::to_string(i + 1));
    EXPECT_EQ(answers[i], static_cast<int>(i) < per_connection ? ok : refused);
  }
  EXPECT_EQ(status_line(greedy->request("OPTIONS", location)), ok) << "the connection is served on";
  std::string body;
  EXPECT_TRUE(eventually(
      [&] {
        body = testing_support::http_get(hub.http_port(), "/cameras.json").body;
        return body.find(R"("rtsp":)" + std::to_string(per_connection) + ",\"webrtc\":0}") !=
               std::string::npos;
      },
      3s))
      << body;

  // A player on another connection is served: its RTP comes.
  RtspConnection player(hub.rtsp_port());
  const UdpSink sink;
  const std::string play = player.play_over_udp(location, sink.port());
  ASSERT_EQ(status_line(play), ok) << play;
  EXPECT_NE(sink.next_rtp_ssrc(), 0u);

  // A third connection takes the last place the hub has, then finds none, though its own share
  // is not used up.
  RtspConnection late(hub.rtsp_port());
  for (int i = per_connection + 1; i < max_clients; ++i) EXPECT_EQ(setup(late), ok);
  EXPECT_EQ(setup(late), refused);

  // A TEARDOWN gives its place back, which the next SETUP takes.
  ASSERT_FALSE(sessions.empty());
  const std::string teardown =
      greedy->request("TEARDOWN", location, "Session: " + sessions.front() + "\r\n");
  EXPECT_EQ(status_line(teardown), ok) << teardown;
  EXPECT_EQ(setup(late), ok);
  EXPECT_EQ(setup(late), refused);

  // A connection that closes gives back every place its sessions held, before they expire.
  greedy.reset();
  EXPECT_TRUE(eventually([&] { return setup(late) == ok; }, 2s));
  EXPECT_EQ(status_line(late.request("OPTIONS", location)), ok);

  // The stream's one pair of sockets, whoever asked for what; the player is still served.
  EXPECT_EQ(most_sockets, 2u);
  EXPECT_NE(sink.next_rtp_ssrc(), 0u);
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
  const testing_support::TcpListener taken;
  const std::uint16_t port = taken.port();
  // And another the UDP port the cameras send to, on every address as a viewer holds it.
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t any_length = sizeof any;
  getsockname(udp, reinterpret_cast<sockaddr*>(&any), &any_length);
  const std::string udp_taken = std::to_string(ntohs(any.sin_port));
  // GStreamer without rtph264pay: only the plugin of appsrc, in a registry of its own.
  const TempFolder plugins("hub-plugins");
  const std::string directory = gstreamer_plugin_directory();
  for (const char* plugin : {"libgstapp.so"})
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
      // The system refuses a port, the command line is fine: status 1, as the manual says.
      {"UDP port in use",
       {"--port", udp_taken, "--http-port", "0", "--rtsp-port", "0"},
       {},
       {"UDP port " + udp_taken, "in use", "--port"}},
      {"no rtph264pay",
       {"--http-port", "0", "--rtsp-port", std::to_string(testing_support::free_tcp_port())},
       {"GST_PLUGIN_SYSTEM_PATH_1_0=" + plugins.path(), "GST_PLUGIN_PATH_1_0",
        "GST_REGISTRY_1_0=" + plugins.file("registry.bin")},
       {"rtph264pay", "gstreamer1.0-plugins-good", "--rtsp-port 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{FRAME_HUB_PATH};
    if (std::find(c.args.begin(), c.args.end(), "--port") == c.args.end())
      argv.insert(argv.end(), {"--port", std::to_string(free_udp_port())});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess hub(argv, c.env, true);
    ASSERT_EQ(hub.wait_exit(20s), std::optional<int>(1)) << hub.errors();
    const std::string err = hub.errors();
    EXPECT_EQ(err.rfind("frame-hub: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const std::string& text : c.said)
      EXPECT_NE(err.find(text), std::string::npos) << text << " in " << err;
  }
  close(udp);
}

// The same rule on RTSP, shared with HTTP: every answer at once, a Retry-After while the address
// is shut out (RTSP has no 429: it is a 401), a guess's connection closed with its answer; a flood
// of guesses closed at once holds no slot, and the right player from another address is served.
TEST(HubRtspAuth, GuessesAreAnsweredAtOnceHoldNothingAndTheRightPlayerElsewhereIsServed) {
  const hub::Credentials credentials{"ann", "s3cret"};
  hub::LoginDelays delays;
  hub::ClientSlots slots(50, hub::ClientSlots::share_for(50));
  hub::RtspSettings settings{"127.0.0.1", 0, &credentials, 1, &slots};
  settings.login_delays = &delays;
  ServedRtsp server(settings);
  const auto request = [&](TcpClient& client, const std::string& authorization) {
    client.send("OPTIONS rtsp://127.0.0.1:" + std::to_string(server.port()) +
                "/cam RTSP/1.0\r\nCSeq: 1\r\n" +
                (authorization.empty() ? "" : "Authorization: Basic " + authorization + "\r\n") +
                "\r\n");
  };
  constexpr std::uint32_t kGuesser = 0x7f000005, kPlayer = 0x7f000006;  // 127.0.0.5, .6
  const std::string wrong = "YW5uOnMzY3JldDE=", right = "YW5uOnMzY3JldA==";
  // Its status line, its Retry-After ("-" for none), and whether the server closed the connection
  // at once after it.
  const auto answer = [&](const std::string& authorization, std::uint32_t from) {
    TcpClient client(server.port(), 0, from);
    request(client, authorization);
    const std::string head = read_head(client, 2s);
    std::smatch retry;
    const bool closed = !client.receive(200ms).has_value();
    return head.substr(0, head.find("\r\n")) + " " +
           (std::regex_search(head, retry, std::regex("\r\nRetry-After: ([0-9]+)\r\n"))
                ? retry[1].str()
                : "-") +
           (closed ? " closed" : " open");
  };
  const struct {
    const std::string& authorization;
    const char* answer;
  } steps[] = {
      {wrong, "RTSP/1.0 401 Unauthorized - closed"}, {wrong, "RTSP/1.0 401 Unauthorized - closed"},
      {wrong, "RTSP/1.0 401 Unauthorized 1 closed"}, {wrong, "RTSP/1.0 401 Unauthorized 1 closed"},
      {right, "RTSP/1.0 401 Unauthorized 1 closed"},  // shut out: not even the right one
  };
  for (const auto& step : steps) EXPECT_EQ(answer(step.authorization, kGuesser), step.answer);
  // A player's first request, without credentials, is no guess: its connection stays for the next.
  EXPECT_EQ(answer("", kGuesser), "RTSP/1.0 401 Unauthorized - open");
  EXPECT_EQ(answer(right, kPlayer), "RTSP/1.0 200 OK - open");
  double longest = 0;
  for (int i = 0; i < 200; ++i) {
    TcpClient guess(server.port(), 0, kGuesser);
    request(guess, wrong);
    if (i % 20 == 19) {
      const auto begin = std::chrono::steady_clock::now();
      EXPECT_EQ(answer(right, kPlayer), "RTSP/1.0 200 OK - open") << i;
      // Its answer's wait, not the 200 ms the answer looks for a close after it.
      longest = std::max(
          longest,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() - 0.2);
    }
  }
  EXPECT_LT(longest, 1.0);
  // The guesser is still shut out, answered at once, or, were its last shut-out just over, its
  // next guess starts another; none of its connections is left half closed, and every slot is
  // back.
  EXPECT_TRUE(std::regex_match(answer(wrong, kGuesser),
                               std::regex("RTSP/1.0 401 Unauthorized [1-8] closed")));
  EXPECT_TRUE(eventually([&] { return slots.taken() == 0; }, 2s)) << slots.taken() << " slots";
  EXPECT_TRUE(eventually([&] { return close_wait_connections(getpid(), server.port()) == 0; }, 2s))
      << close_wait_connections(getpid(), server.port()) << " connections in CLOSE-WAIT";
}

}  // namespace
