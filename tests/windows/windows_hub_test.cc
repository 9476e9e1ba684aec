// frame-hub.exe of the cross build under wine, fed by senders on the Linux side of loopback and
// watched by Linux clients: cameras.json, snapshots, MJPEG, the page in headless Chromium, the
// answers to bad requests and passwords, and how it refuses what the Windows build lacks. Every
// test process runs in a network namespace of its own when it may, with a wine prefix of its own
// (see support/wine.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <opencv2/imgproc.hpp>

#include "support/chromium.h"
#include "support/command.h"
#include "support/hub_cases.h"
#include "support/hub_client.h"
#include "support/hub_pictures.h"
#include "support/pictures.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "support/wine.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

testing_support::WinePrefix& wine() {
  static testing_support::WinePrefix prefix(WINE_RUN, WINE_TEMPLATE_PREFIX);
  return prefix;
}

// Two cameras at 10 frames a second, each a natural picture from an address of its own; the
// second is named "yard".
class WindowsHub : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--name", "127.0.0.3=yard"});
    // Wine starts its server and services with the first program of a prefix.
    hub_ = std::make_unique<HubProcess>(wine().command(FRAME_HUB_EXE), std::move(args),
                                        std::vector<std::string>{}, false, 60s);
  }
  void stream() {
    cameras_.push_back(std::make_unique<FrameStreamer>(net::Endpoint{0x7f000002, 0}, frame2_, 10));
    cameras_.push_back(std::make_unique<FrameStreamer>(net::Endpoint{0x7f000003, 0}, frame3_, 10));
  }
  std::uint16_t port() const { return hub_->http_port(); }
  // Whether cameras.json lists both cameras within `timeout`.
  bool lists_both(std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
          const std::string json = http_get(port(), "/cameras.json").body;
          return json.find("\"id\":\"127.0.0.2\"") != std::string::npos &&
                 json.find("\"id\":\"yard\"") != std::string::npos;
        },
        timeout);
  }

  const Frame frame2_ = frame_of(natural_picture(1));
  const Frame frame3_ = frame_of(natural_picture(2));
  std::unique_ptr<HubProcess> hub_;
  std::vector<std::unique_ptr<FrameStreamer>> cameras_;
};

// Every wine test process starts wine's server and services afresh, which costs seconds: one hub
// serves the pictures and then answers the bad requests.
TEST_F(WindowsHub, ServesBothCamerasAsTheViewerConvertsThemAndAnswersBadRequests) {
  start();
  stream();
  ASSERT_TRUE(lists_both(30s)) << http_get(port(), "/cameras.json").body;
  const HttpResponse json = http_get(port(), "/cameras.json");
  EXPECT_EQ(json.field("Content-Type"), "application/json");
  EXPECT_NE(json.body.find("\"address\":\"127.0.0.3\",\"name\":\"yard\",\"state\":\"live\""),
            std::string::npos)
      << json.body;

  for (const auto& [id, frame] : {std::pair{"127.0.0.2", frame2_}, std::pair{"yard", frame3_}}) {
    const cv::Mat expected = as_viewer_converts(frame);
    const std::string camera = std::string("/camera/") + id;
    const HttpResponse png = http_get(port(), camera + "/snapshot.png");
    EXPECT_EQ(png.field("Content-Type"), "image/png") << id;
    const cv::Mat snapshot = decode(png.body);
    ASSERT_EQ(snapshot.size(), expected.size()) << id << ": " << png.head;
    EXPECT_EQ(cv::norm(snapshot, expected, cv::NORM_INF), 0) << id;

    const HttpResponse jpeg = http_get(port(), camera + "/snapshot.jpg");
    EXPECT_EQ(jpeg.field("Content-Type"), "image/jpeg") << id;
    EXPECT_LT(mean_difference(decode(jpeg.body), expected), 3.0) << id;

    TcpClient client(port());
    client.send("GET " + camera + "/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    MultipartReader reader;
    const std::string head = read_mjpeg(client, reader, 3, 20s);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_TRUE(reader.well_formed());
    const auto parts = reader.take();
    ASSERT_GE(parts.size(), 3u) << id;
    for (const auto& part : parts) {
      const cv::Mat picture = decode(part);
      ASSERT_EQ(picture.size(), expected.size()) << id;
      EXPECT_LT(mean_difference(picture, expected), 3.0) << id;
    }
  }
  expect_bad_requests_answered(port());
}

TEST_F(WindowsHub, ThePageInChromiumShowsBothCamerasPixelExactAtFourTimes) {
  start();
  stream();
  ASSERT_TRUE(lists_both(30s)) << http_get(port(), "/cameras.json").body;
  const TempFolder folder("windows-hub-page");
  std::vector<cv::Mat> drawn;
  for (const Frame& frame : {frame2_, frame3_}) {
    cv::Mat page;
    cv::resize(as_viewer_converts(frame), page, {}, 4, 4, cv::INTER_NEAREST);
    drawn.push_back(page);
  }
  // Chromium may look before the first frames have reached the page: a few looks.
  std::vector<cv::Rect> found(drawn.size());
  PageLook seen;
  for (int attempt = 0; attempt < 3; ++attempt) {
    seen = look_with_chromium(CHROMIUM_PATH, "http://127.0.0.1:" + std::to_string(port()) + "/",
                              folder.file("page.png"), folder.file("profile"));
    ASSERT_EQ(seen.status, 0) << seen.err;
    bool all = true;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      found[i] = find_exactly(seen.shot, drawn[i]);
      all = all && !found[i].empty();
    }
    if (all) break;
  }
  EXPECT_FALSE(found[0].empty()) << "127.0.0.2 is not on the page pixel for pixel";
  EXPECT_FALSE(found[1].empty()) << "yard is not on the page pixel for pixel";
  EXPECT_TRUE((found[0] & found[1]).empty()) << found[0] << " " << found[1];
  EXPECT_NE(seen.dom.find(">yard<"), std::string::npos);
}

// Every run is in the same wine prefix, whose server and services start only once.
TEST(WindowsHubStartUp, RefusesWhatItCannotDoAndServesOnlyTheRightPassword) {
  boost::asio::io_context io;
  const boost::asio::ip::tcp::acceptor holder(io,
                                              {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string taken = std::to_string(holder.local_endpoint().port());
  const std::string no_pcap =
      ": capture files and interfaces need libpcap, which only the Linux build of frame-hub has; "
      "this one receives on its UDP port (--port)";
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string starts, ends;  // the one line of standard error, without its line end
  } cases[] = {
      {"an HTTP port in use (WSAEADDRINUSE)",
       {"--http-port", taken},
       1,
       "frame-hub: cannot serve HTTP on 127.0.0.1:" + taken + ": ",
       "; --http-port N serves it on another port (0: any free one)"},
      {"RTSP",
       {"--rtsp-port", "8554"},
       2,
       "frame-hub: --rtsp-port: this frame-hub serves no RTSP: GStreamer's RTSP server is in the "
       "Linux build only; players take the MJPEG stream, http://HOST:PORT/camera/ID/stream.mjpg",
       ""},
      {"a live capture", {"--capture", "eth0"}, 2, "frame-hub: --capture" + no_pcap, ""},
      // An existing file, so that only the source itself can be refused.
      {"a capture file", {"--read", FRAME_HUB_EXE}, 2, "frame-hub: --read" + no_pcap, ""},
      {"recording",
       {"--record", "recordings"},
       2,
       "frame-hub: --record: recording, motion events, MQTT and WebRTC are in the Linux build "
       "of frame-hub only (GStreamer, SQLite and libmosquitto)",
       ""},
      {"MQTT", {"--mqtt", "127.0.0.1"}, 2, "frame-hub: --mqtt: recording, motion events", ""},
      {"webhooks",
       {"--on-event", "http://127.0.0.1/hook"},
       2,
       "frame-hub: --on-event: recording, motion events",
       ""},
      {"HTTPS",
       {"--tls-cert", "cert.pem", "--tls-key", "key.pem"},
       2,
       "frame-hub: --tls-cert: this frame-hub has no TLS: OpenSSL is in the Linux build only",
       ""},
  };
  for (const auto& c : cases) {
    const CommandResult result = run_command(wine().command(FRAME_HUB_EXE, c.args), false, 60s);
    EXPECT_EQ(result.status, c.status) << c.what;
    const std::string err = without_crlf(result.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    const std::string line = err.substr(0, err.find('\n'));
    EXPECT_EQ(line.rfind(c.starts, 0), 0u) << c.what << ": " << err;
    EXPECT_TRUE(line.size() >= c.starts.size() + c.ends.size() &&
                line.compare(line.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        << c.what << ": " << err;
  }

  const TempFolder folder("windows-hub-auth");
  const std::string file = folder.file("auth");
  std::ofstream(file) << kAuth << "\r\n";
  for (const auto& args :
       {std::vector<std::string>{"--auth", kAuth}, std::vector<std::string>{"--auth-file", file}}) {
    HubProcess hub(wine().command(FRAME_HUB_EXE), args, {}, true, 60s);
    expect_only_the_right_password_served(hub.http_port());
    // Windows says who may read a file in its access list, which the hub does not judge.
    EXPECT_EQ(hub.process().errors(), "") << args[0];
  }
}

}  // namespace
