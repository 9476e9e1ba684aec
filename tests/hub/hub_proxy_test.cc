// nginx and Caddy in front of the real hub, each with the configuration of the manual
// (docs/frame-hub.md, "Behind nginx or Caddy") taken from its code block as it is written there:
// only the ports are the test's, and Caddy's site is plain HTTP. Through each the page, a snapshot
// and a frame of the live page's WebSocket come as a browser asks for them, by the proxy's name.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/browser.h"
#include "support/hub_client.h"
#include "support/hub_pictures.h"
#include "support/pictures.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::uint32_t kCamera = 0x7f000002;  // 127.0.0.2
const std::string kName = "cams.home.example";

// The first code block of the manual fenced as ```LANGUAGE after the heading `heading`.
std::string manual_block(const std::string& heading, const std::string& language) {
  std::ifstream in(FRAME_HUB_MANUAL);
  std::stringstream text;
  text << in.rdbuf();
  const std::string manual = text.str();
  const auto section = manual.find("\n" + heading + "\n");
  if (section == std::string::npos) throw std::runtime_error("no " + heading + " in the manual");
  const std::string fence = "\n```" + language + "\n";
  const auto start = manual.find(fence, section);
  const auto end = manual.find("\n```\n", start + fence.size());
  if (start == std::string::npos || end == std::string::npos)
    throw std::runtime_error("no ```" + language + " block under " + heading);
  return manual.substr(start + fence.size(), end - start - fence.size() + 1);
}

// `text` with every `from` made `to`; throws when there is none, so that a change of the manual
// that the test no longer fits is seen.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (text.find(from) == std::string::npos)
    throw std::runtime_error("the manual's block has no \"" + from + "\":\n" + text);
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class HubBehindProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_unique<HubProcess>(FRAME_HUB_PATH,
                                        std::vector<std::string>{"--host-name", kName});
    camera_ = std::make_unique<FrameStreamer>(net::Endpoint{kCamera, 0}, picture_);
    ASSERT_TRUE(
        eventually([&] { return http_get(hub_->http_port(), "/snapshot.png").status == 200; }, 5s));
    proxy_port_ = free_tcp_port();
  }

  // The manual's upstream, 127.0.0.1:8080, made the test's hub.
  std::string upstream() const { return "127.0.0.1:" + std::to_string(hub_->http_port()); }

  // Waits until the proxy answers at all.
  void wait_for_proxy(Subprocess& proxy) {
    ASSERT_TRUE(eventually([&] { return can_connect(); }, 10s)) << proxy.output() << proxy.errors();
  }
  bool can_connect() {
    try {
      TcpClient client(proxy_port_);
      return client.send("");
    } catch (const std::exception&) {
      return false;
    }
  }

  // What a browser at http://cams.home.example:PORT/ gets through the proxy: the page, the
  // camera's snapshot, and a frame of /live, which it opens from the page (its Origin).
  void fetch_through_proxy() {
    const std::string host = kName + ":" + std::to_string(proxy_port_);
    const auto get = [&](const std::string& path) {
      return raw_request(proxy_port_, "GET " + path + " HTTP/1.1\r\nHost: " + host +
                                          "\r\nConnection: close\r\n\r\n");
    };
    const HttpResponse page = get("/");
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    const HttpResponse snapshot = get("/camera/127.0.0.2/snapshot.png");
    ASSERT_EQ(snapshot.status, 200) << snapshot.head << snapshot.body;
    const std::vector<std::uint8_t> png(snapshot.body.begin(), snapshot.body.end());
    const cv::Mat decoded = cv::imdecode(png, cv::IMREAD_COLOR);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(cv::norm(decoded, as_viewer_converts(picture_), cv::NORM_INF), 0);

    namespace websocket = boost::beast::websocket;
    boost::asio::io_context io;
    websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), proxy_port_});
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      request.set(boost::beast::http::field::origin, "http://" + host);
    }));
    ws.handshake(host, "/live");
    // A page asks for the cameras it shows, and gets only theirs.
    ws.text(true);
    ws.write(boost::asio::buffer(std::string("watch 127.0.0.2=raw")));
    bool got_frame = false;
    for (int i = 0; i < 20 && !got_frame; ++i) {
      boost::beast::flat_buffer buffer;
      ws.read(buffer);
      if (ws.got_text()) continue;
      const std::string message = boost::beast::buffers_to_string(buffer.data());
      const std::string id = "127.0.0.2";
      ASSERT_EQ(message.size(), 1 + id.size() + 4 + wire::FRAME_BYTES);
      EXPECT_EQ(message.substr(1, id.size()), id);
      EXPECT_EQ(Frame(message.begin() + 1 + static_cast<long>(id.size()) + 4, message.end()),
                picture_);
      got_frame = true;
    }
    EXPECT_TRUE(got_frame);
    ws.close(websocket::close_code::normal);
  }

  // The page in Chromium at http://cams.home.example:PORT/ (the name mapped to loopback): its
  // WebSocket connects through the proxy and the camera's picture is drawn, pixel for pixel the
  // viewer's.
  void look_through_proxy() {
    const std::string host = kName + ":" + std::to_string(proxy_port_);
    Browser page(CHROMIUM_PATH, folder_.file("profile"), 1400, 1000,
                 {"--host-resolver-rules=MAP " + kName + " 127.0.0.1"});
    page.open("http://" + host + "/");
    const std::string canvas = "document.querySelector('[data-camera=\"127.0.0.2\"] canvas')";
    const std::string pixels = canvas + ".getContext('2d').getImageData(0, 0, 160, 120).data";
    ASSERT_TRUE(page.wait_for("document.getElementById('link').dataset.state === 'open' && " +
                                  canvas + " && " + pixels + ".some((v, i) => i % 4 < 3 && v)",
                              15s))
        << page.log();
    // The canvas as hex, RGBA.
    std::string hex =
        page.evaluate("Array.from(" + pixels + ", v => v.toString(16).padStart(2, '0')).join('')");
    ASSERT_EQ(hex.size(), 2 + 160 * 120 * 4 * 2u);
    hex = hex.substr(1, hex.size() - 2);
    const cv::Mat expected = as_viewer_converts(picture_);  // BGR
    int differing = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 160; ++x) {
        const auto at = static_cast<std::size_t>((y * 160 + x) * 8);
        const cv::Vec3b bgr = expected.at<cv::Vec3b>(y, x);
        for (int c = 0; c < 3; ++c)
          if (std::stoi(hex.substr(at + static_cast<std::size_t>(c) * 2, 2), nullptr, 16) !=
              bgr[2 - c])
            ++differing;
      }
    EXPECT_EQ(differing, 0);
  }

  const Frame picture_ = frame_of(natural_picture(3));
  std::unique_ptr<HubProcess> hub_;
  std::unique_ptr<FrameStreamer> camera_;
  std::uint16_t proxy_port_ = 0;
  TempFolder folder_{"hub-proxy"};
};

TEST_F(HubBehindProxy, NginxWithTheManualsConfiguration) {
  std::string site = manual_block("### Behind nginx or Caddy", "nginx");
  site = replaced(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(proxy_port_) + ";");
  site = replaced(site, "127.0.0.1:8080", upstream());
  const std::string dir = folder_.path();
  write_file(folder_.file("frame-hub.conf"), site);
  // What /etc/nginx/nginx.conf gives a site, in the test's folder, in one process in the
  // foreground.
  write_file(folder_.file("nginx.conf"),
             "daemon off;\nmaster_process off;\npid " + dir +
                 "/nginx.pid;\nerror_log stderr;\n"
                 "events {}\nhttp {\n  access_log off;\n  client_body_temp_path " +
                 dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir +
                 "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir +
                 "/scgi;\n  include " + dir + "/frame-hub.conf;\n}\n");
  Subprocess nginx({NGINX_PATH, "-e", "stderr", "-p", dir, "-c", folder_.file("nginx.conf")}, {},
                   true);
  wait_for_proxy(nginx);
  fetch_through_proxy();
  look_through_proxy();
  EXPECT_TRUE(nginx.running()) << nginx.errors();
}

TEST_F(HubBehindProxy, CaddyWithTheManualsConfiguration) {
  std::string site = manual_block("### Behind nginx or Caddy", "caddy");
  site = replaced(site, "127.0.0.1:8080", upstream());
  // The site's name is served over plain HTTP on the test's port (no certificate to fetch), and
  // nothing is kept outside the test's folder.
  site = replaced(site, kName + " {", "http://" + kName + ":" + std::to_string(proxy_port_) + " {");
  write_file(folder_.file("Caddyfile"),
             "{\n\tadmin off\n\tstorage file_system " + folder_.path() + "/storage\n}\n\n" + site);
  Subprocess caddy(
      {CADDY_PATH, "run", "--adapter", "caddyfile", "--config", folder_.file("Caddyfile")},
      {"HOME=" + folder_.path(), "XDG_DATA_HOME=" + folder_.path(),
       "XDG_CONFIG_HOME=" + folder_.path()},
      true);
  wait_for_proxy(caddy);
  fetch_through_proxy();
  look_through_proxy();
  EXPECT_TRUE(caddy.running()) << caddy.errors();
}

}  // namespace
