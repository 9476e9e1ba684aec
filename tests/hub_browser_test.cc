// frame-hub's page in a real browser: headless Chromium loads it from the real hub while two
// senders on their own addresses stream different patterns; its screenshot shows both cameras,
// each source pixel a 4x4 block of exactly the colour the viewer gives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "picture/convert_frame.h"
#include "sender/picture.h"
#include "sender/test_pattern.h"
#include "support/chromium.h"
#include "support/command.h"
#include "support/hub_client.h"
#include "support/pictures.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Subprocess;
using testing_support::TempFolder;

// One camera of the test: a sender on its own loopback address and the pattern it streams.
struct Camera {
  std::string address;
  std::string pattern;  // as frame-sender's --pattern takes it
  std::string id;       // what the hub calls it
};

// The pattern's frame as the page must draw it: converted as the viewer converts it, each pixel
// then a 4x4 block (crisp scaling, no blending between neighbours).
cv::Mat drawn_on_page(const std::string& pattern) {
  const auto parsed = sender::parse_pattern(pattern);
  if (!parsed) throw std::invalid_argument("no pattern " + pattern);
  sender::Frame frame = sender::to_frame(sender::draw_pattern(*parsed, 0));
  const cv::Mat rimg(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2, frame.data());
  picture::ShowBuffers buffers;
  picture::convert_and_scale_by(1.0, rimg, buffers);
  cv::Mat page;
  cv::resize(buffers.bgr, page, {}, 4, 4, cv::INTER_NEAREST);
  return page;
}

// Another site on this machine: serves one HTML page to every request, from a loopback port of
// its own, on a thread, until it goes.
class OtherSite {
 public:
  explicit OtherSite(std::string html)
      : html_(std::move(html)), acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      while (!stop_) {
        boost::asio::ip::tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        if (error || stop_) break;
        std::string request;
        char bytes[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const std::size_t n = socket.read_some(boost::asio::buffer(bytes), error);
          if (error) break;
          request.append(bytes, n);
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
            std::to_string(html_.size()) + "\r\n\r\n" + html_;
        boost::asio::write(socket, boost::asio::buffer(answer), error);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
      }
    });
  }
  ~OtherSite() {
    stop_ = true;
    boost::system::error_code error;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), error);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  const std::string html_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HubInBrowser : public ::testing::Test {
 protected:
  // bars: eight colours, white among them, whose low bits show any bit replication or channel
  // mix-up. solid:0x1234: a word whose two bytes differ in every channel, so a byte swap or a
  // wrong shift shows; unlike bars, it is the same in every column, so neither camera's picture
  // can be mistaken for the other's.
  const std::vector<Camera> cameras_{{"127.0.0.2", "bars", "127.0.0.2"},
                                     {"127.0.0.3", "solid:0x1234", "porch"}};

  void SetUp() override {
    hub_ = std::make_unique<testing_support::HubProcess>(
        FRAME_HUB_PATH,
        std::vector<std::string>{"--name", cameras_[1].address + "=" + cameras_[1].id});
  }

  // A sender that streams `camera`'s pattern from its address to the hub's port (the default,
  // 2015) at 20 frames a second, with `more` options.
  Subprocess& stream(const Camera& camera, std::vector<std::string> more = {}) {
    std::vector<std::string> argv{FRAME_SENDER_PATH, "--bind", camera.address, "--pattern",
                                  camera.pattern,    "--fps",  "20",           "--quiet"};
    argv.insert(argv.end(), more.begin(), more.end());
    senders_.push_back(std::make_unique<Subprocess>(argv));
    return *senders_.back();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(hub_->http_port()) + "/"; }

  // What Chromium shows of the page after a few seconds of page time: a screenshot of its window
  // and the camera grid of the page's document as it then is (see look_with_chromium).
  struct Look {
    cv::Mat shot;
    std::string grid;  // the grid's markup, without the style and script around it
    std::string dom;   // the whole document
  };
  Look look() { return look_at(url()); }
  // `flags`: more of Chromium's options.
  Look look_at(const std::string& page, const std::vector<std::string>& flags = {}) {
    const std::string path = folder_.file("page-" + std::to_string(++looks_) + ".png");
    const testing_support::PageLook chromium = testing_support::look_with_chromium(
        CHROMIUM_PATH, page, path, folder_.file("profile"), flags);
    EXPECT_EQ(chromium.status, 0) << chromium.err;
    Look seen{chromium.shot, {}, chromium.dom};
    EXPECT_EQ(seen.shot.size(), cv::Size(1400, 1000)) << chromium.err;
    const auto from = seen.dom.find("id=\"grid\"");
    if (from != std::string::npos)
      seen.grid = seen.dom.substr(from, seen.dom.find("<script", from) - from);
    last_shot_ = seen.shot;
    return seen;
  }
  // The markup of the card that shows camera `id`; empty when there is none.
  static std::string card_of(const std::string& grid, const std::string& id) {
    const auto named = grid.find(">" + id + "<");
    if (named == std::string::npos) return {};
    const auto from = grid.rfind("<article", named);
    const auto to = grid.find("</article>", named);
    if (from == std::string::npos || to == std::string::npos) return {};
    return grid.substr(from, to - from);
  }

  // Where `camera`'s picture is in `shot`, pixel for pixel as the page must draw it.
  cv::Rect picture_of(const cv::Mat& shot, const Camera& camera) const {
    return testing_support::find_exactly(shot, drawn_on_page(camera.pattern));
  }

  void TearDown() override {
    if (HasFailure() && !last_shot_.empty()) {
      const std::string kept = "hub_browser_test-failed.png";
      cv::imwrite(kept, last_shot_);
      ADD_FAILURE() << "the last screenshot is " << kept << " in the test's working folder";
    }
  }

  TempFolder folder_{"hub-browser"};
  std::unique_ptr<testing_support::HubProcess> hub_;
  std::vector<std::unique_ptr<Subprocess>> senders_;
  int looks_ = 0;
  cv::Mat last_shot_;
};

const std::string kLive = "data-state=\"live\"";
const std::string kNoSignal = "data-state=\"no signal\"";

TEST_F(HubInBrowser, ShowsEveryCameraLivePixelExactAtFourTimes) {
  for (const Camera& camera : cameras_) stream(camera);
  // A sender is a camera once it has completed a frame: on a busy machine (a sanitized hub among
  // other tests) that can take longer than the page's few seconds.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const std::string json = testing_support::http_get(hub_->http_port(), "/cameras.json").body;
        for (const Camera& camera : cameras_)
          if (json.find("\"id\":\"" + camera.id + "\"") == std::string::npos) return false;
        return true;
      },
      30s))
      << "the hub never listed both cameras";
  // Chromium may look before the first frames have reached the page on a busy machine: a few
  // looks, each a new browser.
  Look seen;
  std::vector<cv::Rect> found(cameras_.size());
  for (int attempt = 0; attempt < 3; ++attempt) {
    seen = look();
    bool all = true;
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
      found[i] = picture_of(seen.shot, cameras_[i]);
      all = all && !found[i].empty();
    }
    if (all) break;
  }
  for (std::size_t i = 0; i < cameras_.size(); ++i)
    EXPECT_FALSE(found[i].empty()) << cameras_[i].pattern << " from " << cameras_[i].address
                                   << " is not on the page pixel for pixel";
  // Two cameras, not one picture found twice.
  EXPECT_TRUE((found[0] & found[1]).empty()) << found[0] << " " << found[1];

  // Each camera on a card of its own under its id, live, with its link health from the hub and
  // its snapshot.
  for (const Camera& camera : cameras_) {
    const std::string card = card_of(seen.grid, camera.id);
    ASSERT_FALSE(card.empty()) << camera.id << " has no card\n" << seen.grid;
    EXPECT_NE(card.find(kLive), std::string::npos) << card;
    EXPECT_EQ(card.find(">–<"), std::string::npos) << "a figure of link health is missing\n"
                                                   << card;
    EXPECT_NE(card.find("camera/" + camera.id + "/snapshot.png"), std::string::npos) << card;
  }
  // A named camera shows its address beside its name.
  EXPECT_NE(card_of(seen.grid, cameras_[1].id).find(">" + cameras_[1].address + "<"),
            std::string::npos);
  EXPECT_TRUE(hub_->process().running());
}

TEST_F(HubInBrowser, ACameraFallenSilentShowsNoSignalAndWhenItWasLastSeen) {
  // One camera streams on; the other sends a second of frames and ends, and the hub calls it
  // "no signal" 2 s after its last datagram.
  stream(cameras_[0]);
  ASSERT_EQ(stream(cameras_[1], {"--frames", "20"}).wait_exit(30s), 0);
  std::this_thread::sleep_for(3s);
  Look seen;
  for (int attempt = 0; attempt < 3; ++attempt) {
    seen = look();
    if (card_of(seen.grid, cameras_[1].id).find(kNoSignal) != std::string::npos) break;
  }
  const std::string silent = card_of(seen.grid, cameras_[1].id);
  EXPECT_NE(silent.find(kNoSignal), std::string::npos) << silent;
  EXPECT_NE(silent.find(">no signal<"), std::string::npos) << silent;
  EXPECT_NE(silent.find("last seen "), std::string::npos) << silent;
  // The other camera goes on as before.
  EXPECT_NE(card_of(seen.grid, cameras_[0].id).find(kLive), std::string::npos) << seen.grid;
  EXPECT_FALSE(picture_of(seen.shot, cameras_[0]).empty());
  EXPECT_TRUE(hub_->process().running());
}

// Browsers let any page open a WebSocket to any address, the hub's included: a page of another
// site on this machine may show the hub's picture (an image is no secret to it) but its
// WebSocket to /live is refused, so it can read no frame.
TEST_F(HubInBrowser, APageOfAnotherSiteCannotOpenTheLiveWebSocket) {
  stream(cameras_[0]);
  ASSERT_TRUE(testing_support::eventually(
      [&] { return testing_support::http_get(hub_->http_port(), "/snapshot.png").status == 200; },
      5s));
  const std::string hub = "127.0.0.1:" + std::to_string(hub_->http_port());
  OtherSite site(
      "<!doctype html><title>elsewhere</title><p id=\"socket\">pending</p>"
      "<p id=\"image\">pending</p>"
      "<img src=\"http://" +
      hub +
      "/snapshot.png\" "
      "onload=\"document.getElementById('image').textContent='image loaded'\">"
      "<script>"
      "const socket = new WebSocket('ws://" +
      hub +
      "/live');"
      "const say = (what) => { document.getElementById('socket').textContent = what; };"
      "socket.onmessage = () => say('frames read');"
      "socket.onerror = () => { if (socket.readyState !== WebSocket.OPEN) say('refused'); };"
      "</script>");
  const Look seen = look_at(site.url());
  // The page reached the hub, so a refusal is the hub's.
  EXPECT_NE(seen.dom.find(">image loaded<"), std::string::npos) << seen.dom;
  EXPECT_NE(seen.dom.find("<p id=\"socket\">refused<"), std::string::npos) << seen.dom;
  EXPECT_TRUE(hub_->process().running());
}

// A name of the hub's own (a DNS name, a proxy's), given with --host-name: the page and its
// WebSocket work under it as at 127.0.0.1.
TEST_F(HubInBrowser, ThePageWorksUnderANameGivenWithHostName) {
  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH, std::vector<std::string>{"--host-name", "cams.test"});
  stream(cameras_[0]);
  const std::string page = "http://cams.test:" + std::to_string(hub_->http_port()) + "/";
  const std::vector<std::string> resolve{"--host-resolver-rules=MAP cams.test 127.0.0.1"};
  Look seen;
  for (int attempt = 0; attempt < 3; ++attempt) {
    seen = look_at(page, resolve);
    if (!picture_of(seen.shot, cameras_[0]).empty()) break;
  }
  EXPECT_FALSE(picture_of(seen.shot, cameras_[0]).empty()) << seen.dom;
  EXPECT_NE(card_of(seen.grid, cameras_[0].id).find(kLive), std::string::npos) << seen.grid;
}

}  // namespace
