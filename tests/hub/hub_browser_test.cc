// frame-hub's page in a real browser: headless Chromium loads it from the real hub while two
// senders on their own addresses stream different patterns; its screenshot shows both cameras,
// each source pixel a 4x4 block of exactly the colour the viewer gives it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <boost/asio.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "picture/convert_frame.h"
#include "sender/picture.h"
#include "sender/test_pattern.h"
#include "support/browser.h"
#include "support/chromium.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/hub_cases.h"
#include "support/hub_client.h"
#include "support/pictures.h"
#include "support/scenes.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "support/test_certificate.h"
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

// A frame as the viewer shows it at 160x120 (BGR).
cv::Mat shown_by_viewer(std::vector<std::uint8_t> frame) {
  const cv::Mat rimg(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2, frame.data());
  picture::ShowBuffers buffers;
  picture::convert_and_scale_by(1.0, rimg, buffers);
  return buffers.bgr.clone();
}

// The first frame of frame-sender's `pattern` as the viewer shows it.
cv::Mat pattern_picture(const std::string& pattern) {
  const auto parsed = sender::parse_pattern(pattern);
  if (!parsed) throw std::invalid_argument("no pattern " + pattern);
  return shown_by_viewer(sender::to_frame(sender::draw_pattern(*parsed, 0)));
}

// The pattern's frame as the page must draw it: converted as the viewer converts it, each pixel
// then a 4x4 block (crisp scaling, no blending between neighbours).
cv::Mat drawn_on_page(const std::string& pattern) {
  cv::Mat page;
  cv::resize(pattern_picture(pattern), page, {}, 4, 4, cv::INTER_NEAREST);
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

const std::string kLive = "data-state=\"live\"";
const std::string kNoSignal = "data-state=\"no signal\"";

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
  // Chromium shows a few seconds of page time, which a sanitized hub on a busy machine may not
  // answer within: looks again, each time with a new browser, until `done(seen)` or 30 s; the
  // last look either way.
  template <typename Done>
  Look look_until(Done done, const std::string& page, const std::vector<std::string>& flags = {}) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      Look seen = look_at(page, flags);
      if (done(seen) || std::chrono::steady_clock::now() >= end) return seen;
    }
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

  // Looks at `page` (with Chromium's `flags`) until `camera`'s card says live and its picture
  // shows pixel for pixel, and expects both. The document is read before the screenshot is
  // taken: the picture can show in a look whose markup came a moment before its card did.
  void expect_live(const Camera& camera, const std::string& page,
                   const std::vector<std::string>& flags) {
    const Look seen = look_until(
        [&](const Look& shown) {
          return !picture_of(shown.shot, camera).empty() &&
                 card_of(shown.grid, camera.id).find(kLive) != std::string::npos;
        },
        page, flags);
    EXPECT_FALSE(picture_of(seen.shot, camera).empty()) << seen.dom;
    EXPECT_NE(card_of(seen.grid, camera.id).find(kLive), std::string::npos) << seen.grid;
  }

  // The page as a user uses it: Chromium driven by clicks (support/browser.h), one per test.
  testing_support::Browser& browser() {
    if (!browser_)
      browser_ = std::make_unique<testing_support::Browser>(CHROMIUM_PATH, folder_.file("driven"));
    return *browser_;
  }

  void TearDown() override {
    if (HasFailure() && browser_) {
      const std::string said = browser_->log();
      ADD_FAILURE() << "Chromium said, at the end:\n"
                    << said.substr(said.size() - std::min<std::size_t>(said.size(), 4000));
    }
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
  std::unique_ptr<testing_support::Browser> browser_;
};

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
  // Every picture, and the list of events too, which a sanitized hub may answer late.
  std::vector<cv::Rect> found(cameras_.size());
  const Look seen = look_until(
      [&](const Look& shown) {
        bool all = true;
        for (std::size_t i = 0; i < cameras_.size(); ++i) {
          found[i] = picture_of(shown.shot, cameras_[i]);
          all = all && !found[i].empty() &&
                card_of(shown.grid, cameras_[i].id).find("<section class=\"events\">") !=
                    std::string::npos;
        }
        return all;
      },
      url());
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
    // A hub that does not record shows no timeline; one whose cameras had no motion says so.
    EXPECT_NE(card.find("<section class=\"history\" hidden=\"\">"), std::string::npos) << card;
    EXPECT_NE(card.find("<section class=\"events\"><div class=\"row\"><h3>Motion events</h3>"),
              std::string::npos)
        << card;
    EXPECT_NE(card.find("<p class=\"none\">No motion events yet.</p>"), std::string::npos) << card;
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
  const Look seen = look_until(
      [&](const Look& shown) {
        return card_of(shown.grid, cameras_[1].id).find(kNoSignal) != std::string::npos;
      },
      url());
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
  // Looked at until the socket is settled.
  const Look seen = look_until(
      [](const Look& shown) {
        return shown.dom.find("<p id=\"socket\">pending<") == std::string::npos;
      },
      site.url());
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
  expect_live(cameras_[0], page, resolve);
}

// ---- what the hub keeps, used in the page ----

using SystemTime = std::chrono::system_clock::time_point;

std::int64_t unix_ms(SystemTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// "2026-12-16T04:13:06.250Z" in Unix milliseconds.
std::int64_t unix_ms(const std::string& iso) {
  return unix_ms(testing_support::parse_hub_time(iso));
}

// A segment of /camera/ID/recordings.json.
struct Recorded {
  std::int64_t start = 0, end = 0;  // Unix ms
  bool recording = false;
  std::string url;
};

// `extra`: header lines for the request, as http_get takes them.
std::vector<Recorded> recorded(std::uint16_t port, const std::string& camera,
                               const std::string& extra = "") {
  const std::string json =
      testing_support::http_get(port, "/camera/" + camera + "/recordings.json", extra).body;
  static const std::regex segment(
      R"re(\{"start":"([^"]+)","end":"([^"]+)","bytes":[0-9]+,"recording":(true|false),"url":"([^"]+)"\})re");
  std::vector<Recorded> segments;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), segment);
       it != std::sregex_iterator(); ++it)
    segments.push_back({unix_ms((*it)[1]), unix_ms((*it)[2]), (*it)[3] == "true", (*it)[4]});
  return segments;
}

// The selector of camera `id`'s card, and of `what` in it.
std::string card(const std::string& id, const std::string& what = "") {
  return "article[data-camera=\"" + id + "\"]" + (what.empty() ? "" : " " + what);
}

// The JavaScript that finds `selector`, as a string literal.
std::string find(const std::string& selector) {
  return "document.querySelector('" + selector + "')";
}

// Over HTTPS (--tls-cert) the page opens its live socket as WSS: the cameras show pixel for
// pixel as over HTTP, to a browser that trusts the certificate (clients that do not are refused
// in hub_tls_test.cc).
TEST_F(HubInBrowser, OverHttpsThePageShowsTheCamerasLiveThroughASecureSocket) {
  testing_support::TestAuthority authority(folder_.path());
  const testing_support::ServerCertificate served = authority.issue("hub");
  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH,
      std::vector<std::string>{"--tls-cert", served.chain, "--tls-key", served.key});
  const Camera& camera = cameras_[0];
  stream(camera);
  // Trusted as a user trusts a certificate of their own, by its key. Driven rather than looked
  // at: a look has a few seconds of page time, which a sanitized hub on a busy machine may need
  // for the secure socket's handshake alone.
  testing_support::Browser page(
      CHROMIUM_PATH, folder_.file("driven"), 1400, 1000,
      {"--ignore-certificate-errors-spki-list=" + testing_support::spki_sha256(served.chain)});
  page.open("https://127.0.0.1:" + std::to_string(hub_->http_port()) + "/");
  const std::string canvas = find(card(camera.id, ".screen canvas"));
  ASSERT_TRUE(page.wait_for(find(card(camera.id)) + ".dataset.state === 'live' && " + canvas, 30s))
      << page.evaluate("document.body.innerText");
  // The picture the card draws, as hex RGB, pixel for pixel against the viewer's.
  const std::string drawn_hex =
      "(() => { const d = " + canvas +
      ".getContext('2d').getImageData(0, 0, 160, 120).data; let s = ''; for (let i = 0; i < "
      "d.length; i += 4) for (let k = 0; k < 3; ++k) s += d[i + k].toString(16).padStart(2, "
      "'0'); return s; })()";
  const cv::Mat expected = pattern_picture(camera.pattern);
  const auto drawn = [&] {
    const std::string json = page.evaluate(drawn_hex);
    cv::Mat bgr(expected.size(), CV_8UC3);
    if (json.size() != 2 + static_cast<std::size_t>(bgr.total()) * 6) return cv::Mat();
    for (int i = 0; i < static_cast<int>(bgr.total()); ++i)
      for (int k = 0; k < 3; ++k)
        bgr.at<cv::Vec3b>(i / bgr.cols, i % bgr.cols)[2 - k] = static_cast<std::uint8_t>(
            std::stoi(json.substr(1 + static_cast<std::size_t>(i * 6 + k * 2), 2), nullptr, 16));
    return bgr;
  };
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        const cv::Mat got = drawn();
        return !got.empty() && cv::norm(got, expected, cv::NORM_INF) == 0;
      },
      30s))
      << "the card never drew the camera's frame as the viewer shows it";
}

// The picture that camera `id`'s <video> (the first that `which` finds in its card: what it
// plays of the recordings, or its live H.264 as ".screen video") shows now, drawn on a canvas at
// the video's own size (160x120), as BGR.
cv::Mat video_picture(testing_support::Browser& browser, const std::string& id,
                      const std::string& which = "video") {
  const std::string values = browser.evaluate(
      "(() => { const v = " + find(card(id, which)) +
      "; const c = document.createElement('canvas'); c.width = 160; c.height = 120;"
      " const g = c.getContext('2d'); g.drawImage(v, 0, 0, 160, 120);"
      " return Array.from(g.getImageData(0, 0, 160, 120).data); })()");
  cv::Mat picture(120, 160, CV_8UC3);
  const char* at = values.c_str();
  for (int i = 0; i < 160 * 120 * 4; ++i) {
    while (*at != '\0' && (*at < '0' || *at > '9')) ++at;
    char* end = nullptr;
    const long value = std::strtol(at, &end, 10);
    if (end == at)
      throw std::runtime_error("the canvas gave too few values: " + values.substr(0, 200));
    at = end;
    const int pixel = i / 4, channel = i % 4;
    // RGBA from the canvas; BGR as the viewer's pictures are.
    if (channel < 3)
      picture.at<cv::Vec3b>(pixel / 160, pixel % 160)[2 - channel] =
          static_cast<std::uint8_t>(value);
  }
  return picture;
}

// How far `seen` is from `expected`: the mean difference of a channel, and the largest at the
// middle of each of eight columns (the bars', away from their edges, which H.264 blurs).
struct Difference {
  double mean = 0;
  int at_bars = 0;
};
Difference difference(const cv::Mat& seen, const cv::Mat& expected) {
  cv::Mat apart;
  cv::absdiff(seen, expected, apart);
  const cv::Scalar mean = cv::mean(apart);
  Difference d{(mean[0] + mean[1] + mean[2]) / 3, 0};
  for (int bar = 0; bar < 8; ++bar)
    for (int c = 0; c < 3; ++c)
      d.at_bars = std::max<int>(d.at_bars, apart.at<cv::Vec3b>(60, 10 + 20 * bar)[c]);
  return d;
}
std::ostream& operator<<(std::ostream& out, const Difference& d) {
  return out << "mean " << d.mean << ", at the bars " << d.at_bars;
}
// H.264 at the recorder's quality keeps a flat colour within a few steps (measured: a mean of
// 0.7 to 1.9, 4 at the bars).
constexpr double kMeanDifference = 5;
constexpr int kBarDifference = 16;

// Where the timeline of camera `id`'s card shows `time` (Unix ms), scrolled into view.
cv::Point2d timeline_point(testing_support::Browser& browser, const std::string& id,
                           std::int64_t time) {
  const std::string point =
      browser.evaluate("(() => { const t = " + find(card(id, ".timeline")) +
                       "; t.scrollIntoView({block: 'center'}); const r = t.getBoundingClientRect();"
                       " const from = +t.dataset.from, to = +t.dataset.to;"
                       " return [r.x + r.width * (" +
                       std::to_string(time) + " - from) / (to - from), r.y + r.height / 2]; })()");
  cv::Point2d at;
  if (std::sscanf(point.c_str(), "[%lf,%lf]", &at.x, &at.y) != 2)
    throw std::runtime_error("no timeline: " + point);
  return at;
}

// The start of the time the timeline of camera `id`'s card shows (Unix ms).
std::int64_t timeline_from(testing_support::Browser& browser, const std::string& id) {
  return std::stoll(browser.evaluate("+" + find(card(id, ".timeline")) + ".dataset.from"));
}

// A timeline that follows the clock moves on once a second: what the test aimed at in the window
// as it was may have been drawn later by then. The times an action at `time` may have met: `time`,
// and `time` in the window as it has moved on since `aimed_from`.
std::vector<std::int64_t> times_met(testing_support::Browser& browser, const std::string& id,
                                    std::int64_t time, std::int64_t aimed_from) {
  const std::int64_t moved = timeline_from(browser, id) - aimed_from;
  if (moved == 0) return {time};
  return {time, time + moved};
}

// Clicks the timeline of camera `id`'s card where it shows `time` (Unix ms); returns the times
// the click may have met (times_met).
std::vector<std::int64_t> click_timeline_at(testing_support::Browser& browser,
                                            const std::string& id, std::int64_t time) {
  const std::int64_t aimed_from = timeline_from(browser, id);
  const cv::Point2d at = timeline_point(browser, id, time);
  browser.click(at.x, at.y);
  return times_met(browser, id, time, aimed_from);
}

// From now on, each file that camera `id`'s <video> opens is noted with the time in it where the
// page starts it (the page's own handler, added before, has set it by then), and so is each seek
// within the file it has open.
void note_starts(testing_support::Browser& browser, const std::string& id) {
  browser.evaluate(
      "(() => { const v = " + find(card(id, "video")) +
      "; window.starts = []; const note = () => starts.push([v.currentSrc, v.currentTime]);"
      " v.addEventListener('loadedmetadata', note); v.addEventListener('seeking', note); })()");
}
// Where the video started first since the notes were last cleared, and clears them.
std::string first_start(testing_support::Browser& browser) {
  return browser.evaluate("starts.splice(0)[0]");
}
// Drags over the timeline of camera `id`'s card from where it shows `from` to `to` (Unix ms);
// returns how far the chosen range may have been moved on from them (times_met): 0, or also the
// time the timeline moved on meanwhile. It stands still while the button is down.
std::vector<std::int64_t> drag_timeline(testing_support::Browser& browser, const std::string& id,
                                        std::int64_t from, std::int64_t to) {
  for (;;) {
    const std::int64_t aimed_from = timeline_from(browser, id);
    const cv::Point2d start = timeline_point(browser, id, from);
    const cv::Point2d end = timeline_point(browser, id, to);
    if (timeline_from(browser, id) != aimed_from) continue;  // both points in one window
    browser.drag(start.x, start.y, end.x, end.y);
    return times_met(browser, id, 0, aimed_from);
  }
}

// Whether `start` (from first_start) is in `url` at `time` (Unix ms), or at one of the `times`,
// within a pixel of a minute's timeline; `segment_start`: the start of `url`.
testing::AssertionResult started_at(const std::string& start, const std::string& url,
                                    std::int64_t segment_start,
                                    const std::vector<std::int64_t>& times) {
  char source[512] = "";
  double at = -1;
  if (std::sscanf(start.c_str(), "[\"%511[^\"]\",%lf]", source, &at) == 2 &&
      std::string(source).find(url) != std::string::npos)
    for (const std::int64_t time : times)
      if (std::abs(at - static_cast<double>(time - segment_start) / 1000) <= 0.1)
        return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "started at " << start << ", not "
         << static_cast<double>(times[0] - segment_start) / 1000 << " s into " << url;
}

// Whether camera `id`'s <video> plays `url`: its time past `after` seconds, a picture to show.
std::string plays(const std::string& id, const std::string& url, double after = 0.2) {
  const std::string v = find(card(id, "video"));
  return v + ".src.includes('" + url + "') && " + v + ".currentTime > " + std::to_string(after) +
         " && " + v + ".readyState >= 2";
}

TEST_F(HubInBrowser, PlaysARecordingAcrossItsSegmentsAndFromWhereTheTimelineIsClicked) {
  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH,
      std::vector<std::string>{"--record", folder_.file("recordings"), "--segment-seconds", "2"});
  const std::uint16_t port = hub_->http_port();
  // 3 s of bars, then 3 s of green from the same camera, in segments of 2 s: the bars fill one
  // segment of at least a second, however the segments fall.
  const Camera bars{"127.0.0.2", "bars", "127.0.0.2"},
      green{"127.0.0.2", "solid:0x07e0", "127.0.0.2"};
  ASSERT_EQ(stream(bars, {"--frames", "60"}).wait_exit(30s), 0);
  const std::int64_t bars_end = unix_ms(std::chrono::system_clock::now());
  ASSERT_EQ(stream(green, {"--frames", "60"}).wait_exit(30s), 0);
  // The green second in the middle, though a busy machine may take a while to start or end a
  // sender.
  const std::int64_t green_from = (bars_end + unix_ms(std::chrono::system_clock::now())) / 2 - 500,
                     green_to = green_from + 1000;
  // Once the camera is silent past a segment's end, its last segment is complete.
  std::vector<Recorded> segments;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        segments = recorded(port, bars.id);
        return !segments.empty() && !segments.back().recording && segments.back().end > green_to;
      },
      20s))
      << segments.size() << " segments";
  // A segment of bars at least a second long, and the one after it; a moment of green.
  std::size_t first = 0;
  while (first + 1 < segments.size() &&
         (segments[first].end - segments[first].start < 1000 || segments[first].end > bars_end))
    ++first;
  ASSERT_LT(first + 1, segments.size()) << "no whole segment of bars";
  // The segment that holds most of that second (segments have gaps of up to a frame between
  // them), and the middle of what it holds.
  std::size_t of_green = 0;
  std::int64_t held = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::int64_t overlap =
        std::min(segments[i].end, green_to) - std::max(segments[i].start, green_from);
    if (overlap > held) {
      of_green = i;
      held = overlap;
    }
  }
  ASSERT_GT(held, 200) << "no segment holds the green second";
  const std::int64_t green_moment = (std::max(segments[of_green].start, green_from) +
                                     std::min(segments[of_green].end, green_to)) /
                                    2;

  testing_support::Browser& page = browser();
  page.open(url());
  ASSERT_TRUE(page.wait_for(
      find(card(bars.id, ".history")) + " && !" + find(card(bars.id, ".history")) + ".hidden", 20s))
      << "the card shows no timeline";
  // The last minute, wide enough to tell the segments apart.
  page.click_on(card(bars.id, ".history button[data-span=\"60000\"]"));
  ASSERT_TRUE(page.wait_for(find(card(bars.id, ".timeline")) + ".dataset.to - " +
                                find(card(bars.id, ".timeline")) + ".dataset.from === 60000",
                            5s));

  // Played from just before a segment's end, it shows the bars, then goes on into the next one.
  note_starts(page, bars.id);
  const std::int64_t before_end = segments[first].end - 700;
  const auto met_before_end = click_timeline_at(page, bars.id, before_end);
  ASSERT_TRUE(page.wait_for(plays(bars.id, segments[first].url), 10s))
      << page.evaluate(find(card(bars.id, "video")) + ".src");
  EXPECT_TRUE(
      started_at(first_start(page), segments[first].url, segments[first].start, met_before_end));
  // The badge says a recording plays, not the live picture.
  EXPECT_EQ(page.evaluate(find(card(bars.id, ".badge")) + ".textContent"), "\"playback\"");
  const Difference from_bars = difference(video_picture(page, bars.id), pattern_picture("bars"));
  EXPECT_LT(from_bars.mean, kMeanDifference) << from_bars;
  EXPECT_LE(from_bars.at_bars, kBarDifference) << from_bars;
  EXPECT_TRUE(page.wait_for(plays(bars.id, segments[first + 1].url), 10s))
      << "the next segment did not follow: "
      << page.evaluate(find(card(bars.id, "video")) + ".src");
  EXPECT_TRUE(started_at(first_start(page), segments[first + 1].url, segments[first + 1].start,
                         {segments[first + 1].start}));

  // A click on the green moment plays its segment.
  const auto met_green = click_timeline_at(page, bars.id, green_moment);
  ASSERT_TRUE(page.wait_for(plays(bars.id, segments[of_green].url), 10s))
      << page.evaluate(find(card(bars.id, "video")) + ".src");
  EXPECT_TRUE(
      started_at(first_start(page), segments[of_green].url, segments[of_green].start, met_green));
  const Difference from_green =
      difference(video_picture(page, bars.id), pattern_picture(green.pattern));
  EXPECT_LT(from_green.mean, kMeanDifference) << from_green;
  EXPECT_LE(from_green.at_bars, kBarDifference) << from_green;

  // A drag over the timeline chooses a range, which downloads as a clip and as a time-lapse. The
  // clip starts at the key frame at or before the range (at most a second early) and keeps the
  // pause between the senders.
  const std::int64_t range_from = segments[first].start + 100, range_to = green_moment;
  const std::string video = find(card(bars.id, "video"));
  const std::string paused =
      page.evaluate("(() => { " + video + ".pause(); return " + video + ".src; })()");
  const auto shifts = drag_timeline(page, bars.id, range_from, range_to);
  // A drag is no click: it plays nothing (the page has taken the mouse's release by now).
  EXPECT_EQ(page.evaluate(video + ".src"), paused);
  for (const char* link : {".history a[download]", ".history a[download] + a[download]"}) {
    const std::string href = page.evaluate(find(card(bars.id, link)) + ".getAttribute('href')");
    std::smatch range;
    ASSERT_TRUE(std::regex_search(href, range, std::regex("from=([^&]+)&to=([^&\"]+)"))) << href;
    // Within a pixel of the timeline (0.1 s at a minute).
    const std::int64_t from_met = unix_ms(range[1].str()), to_met = unix_ms(range[2].str());
    EXPECT_TRUE(std::any_of(shifts.begin(), shifts.end(),
                            [&](std::int64_t shift) {
                              return std::abs(from_met - range_from - shift) <= 100 &&
                                     std::abs(to_met - range_to - shift) <= 100;
                            }))
        << href << ": not from " << range_from << " to " << range_to;
    const testing_support::HttpResponse got =
        testing_support::http_get(port, "/" + href.substr(1, href.size() - 2));
    EXPECT_EQ(got.status, 200) << href << ": " << got.body.substr(0, 200);
    EXPECT_EQ(got.field("Content-Type"), "video/mp4") << href;
    if (href.find("clip.mp4") == std::string::npos) continue;
    const std::string mp4 = folder_.file("clip.mp4");
    std::ofstream(mp4, std::ios::binary) << got.body;
    const testing_support::CommandResult probe = testing_support::ffprobe(
        mp4, "format=duration", "default=noprint_wrappers=1:nokey=1", {}, 20s);
    ASSERT_EQ(probe.status, 0) << probe.err;
    const double seconds = static_cast<double>(range_to - range_from) / 1000;
    EXPECT_GE(std::stod(probe.out), seconds - 0.2) << probe.out;
    EXPECT_LE(std::stod(probe.out), seconds + 1.1) << probe.out;
  }

  // Back to live: the canvas again, the video let go.
  page.click_on(card(bars.id, ".playback .button"));
  EXPECT_TRUE(page.wait_for("!" + find(card(bars.id)) + ".classList.contains('playing') && !" +
                                find(card(bars.id, "video")) + ".getAttribute('src')",
                            5s));
  EXPECT_TRUE(hub_->process().running());
}

// The timeline by keys alone: focused, its cursor goes to the newest recorded moment and back by
// steps that fit the zoom (a second at a minute, ten with Shift) and to the window's start; Enter
// plays from the moment the cursor shows, as a click there does, and Escape goes back to live.
TEST_F(HubInBrowser, TheFocusedTimelinePlaysFromWhereItsKeysMovedTheCursorAndEscapeGoesLive) {
  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH,
      std::vector<std::string>{"--record", folder_.file("recordings"), "--segment-seconds", "2"});
  const Camera& camera = cameras_[0];
  ASSERT_EQ(stream(camera, {"--frames", "100"}).wait_exit(30s), 0);
  std::vector<Recorded> segments;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        segments = recorded(hub_->http_port(), camera.id);
        return !segments.empty() && !segments.back().recording;
      },
      20s));

  testing_support::Browser& page = browser();
  page.open(url());
  const std::string timeline = find(card(camera.id, ".timeline"));
  ASSERT_TRUE(page.wait_for("!" + find(card(camera.id, ".history")) + ".hidden && " +
                                find(card(camera.id, ".timeline .recorded")),
                            20s));
  page.click_on(card(camera.id, ".history button[data-span=\"60000\"]"));
  ASSERT_TRUE(
      page.wait_for(timeline + ".dataset.to - " + timeline + ".dataset.from === 60000", 5s));
  EXPECT_EQ(page.evaluate(timeline + ".tabIndex"), "0");
  page.evaluate(timeline + ".focus()");
  ASSERT_EQ(page.evaluate("document.activeElement === " + timeline), "true");

  // Where the cursor is: the time it stands for, and whether it is drawn there (within the
  // timeline's border and a pixel).
  const auto cursor = [&] {
    const std::string value = timeline + ".getAttribute('aria-valuenow')";
    const std::string drawn = page.evaluate(
        "(() => { const t = " + timeline +
        ", c = t.querySelector('.cursor');"
        " const r = t.getBoundingClientRect(), at = +" +
        value +
        "; const x = r.x + r.width * (at - t.dataset.from) / (t.dataset.to - t.dataset.from);"
        " const b = c.getBoundingClientRect(); return [c.hidden ? -1 : b.x + b.width / 2, x]; "
        "})()");
    double x = 0, expected = 0;
    EXPECT_EQ(std::sscanf(drawn.c_str(), "[%lf,%lf]", &x, &expected), 2) << drawn;
    EXPECT_NEAR(x, expected, 2) << "the cursor is not drawn at its time (-1: not drawn)";
    return std::stoll(page.evaluate("+" + value));
  };

  const std::int64_t newest = segments.back().end;
  page.press("End");
  EXPECT_EQ(cursor(), newest);
  page.press("ArrowLeft", true);
  EXPECT_EQ(cursor(), newest - 10000);
  page.press("ArrowRight", true);
  EXPECT_EQ(cursor(), newest);
  for (int i = 0; i < 3; ++i) page.press("ArrowLeft");
  const std::int64_t moment = cursor();
  EXPECT_EQ(moment, newest - 3000);

  // Enter plays the segment that holds the moment, from it.
  const auto holds = std::find_if(segments.begin(), segments.end(),
                                  [&](const Recorded& s) { return s.end > moment; });
  ASSERT_NE(holds, segments.end());
  note_starts(page, camera.id);
  page.press("Enter");
  ASSERT_TRUE(page.wait_for(plays(camera.id, holds->url), 10s))
      << page.evaluate(find(card(camera.id, "video")) + ".src");
  EXPECT_TRUE(started_at(first_start(page), holds->url, holds->start, {moment}));

  // Home: the start of the window as it was then (it follows the clock).
  const std::int64_t from_before = timeline_from(page, camera.id);
  page.press("Home");
  const std::int64_t start = cursor();
  EXPECT_GE(start, from_before);
  EXPECT_LE(start, timeline_from(page, camera.id));

  // Escape: the live picture again, the video let go.
  page.press("Escape");
  EXPECT_TRUE(page.wait_for("!" + find(card(camera.id)) + ".classList.contains('playing') && !" +
                                find(card(camera.id, "video")) + ".getAttribute('src')",
                            5s));
}

// A still picture from 127.0.0.2 at 30 frames a second, on a thread of its own while it lasts,
// with a square moving over it while `moving`: an event for a hub that looks for motion.
class ScriptedCamera {
 public:
  ScriptedCamera()
      : thread_([this] {
          testing_support::LoopbackSender sender({0x7f000002, 0});
          auto next = std::chrono::steady_clock::now();
          for (int i = 0; !stop_; ++i) {
            std::this_thread::sleep_until(next);
            next += 33ms;
            sender.send_all(
                testing_support::slices(moving ? testing_support::moving_square_scene(i, 0, 1 << 30)
                                               : testing_support::still_scene()));
          }
        }) {}
  ~ScriptedCamera() {
    stop_ = true;
    thread_.join();
  }
  ScriptedCamera(const ScriptedCamera&) = delete;
  ScriptedCamera& operator=(const ScriptedCamera&) = delete;

  std::atomic<bool> moving{false};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;  // after the flags, which it reads from its start
};

TEST_F(HubInBrowser, AnEventShowsInTheListWithItsThumbnailAndBadgeAndItsClipPlaysOnAClick) {
  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH, std::vector<std::string>{"--record", folder_.file("recordings"),
                                               "--motion-hold", "1", "--pre-roll", "1"});
  ScriptedCamera camera;
  const std::string id = "127.0.0.2";
  testing_support::Browser& page = browser();
  page.open(url());
  ASSERT_TRUE(page.wait_for(
      find(card(id, ".events")) + " && !" + find(card(id, ".events")) + ".hidden", 20s));
  EXPECT_EQ(page.evaluate(find(card(id, ".events .none")) + ".hidden"), "false")
      << "a camera without events says so";
  EXPECT_EQ(page.evaluate(find(card(id, ".motion")) + ".hidden"), "true");

  // The badge while the event runs, gone after it.
  camera.moving = true;
  EXPECT_TRUE(page.wait_for("!" + find(card(id, ".motion")) + ".hidden", 15s)) << "no motion badge";
  camera.moving = false;
  EXPECT_TRUE(page.wait_for(find(card(id, ".motion")) + ".hidden", 15s))
      << "the motion badge stayed";

  // The event, newest first, with its thumbnail: a frame with the square.
  const std::string item = card(id, ".event-list button");
  ASSERT_TRUE(page.wait_for(find(item + " img") + " && " + find(item + " img") + ".complete && " +
                                find(item + " img") + ".naturalWidth === 160",
                            15s))
      << page.evaluate(find(card(id, ".events")) + ".textContent");
  const std::string dark =
      page.evaluate("(() => { const i = " + find(item + " img") +
                    "; const c = document.createElement('canvas'); c.width = 160; c.height = 120;"
                    " const g = c.getContext('2d'); g.drawImage(i, 0, 0); const d = "
                    "g.getImageData(0, 50, 160, 20).data;"
                    " let n = 0; for (let p = 0; p < d.length; p += 4) if (0.299 * d[p] + 0.587 * "
                    "d[p + 1] + 0.114 * d[p + 2] < 30) n++;"
                    " return n; })()");
  EXPECT_GT(std::stoi(dark), 300) << "the thumbnail shows no square";
  const std::string event = page.evaluate(find(item) + ".dataset.event");

  // Its clip plays in the card once it is made, a click away.
  ASSERT_TRUE(page.wait_for(find(item) + ".dataset.clip === 'ready'", 15s));
  page.click_on(item);
  const std::string clip = "/events/" + event.substr(1, event.size() - 2) + "/clip.mp4";
  ASSERT_TRUE(page.wait_for(plays(id, clip, 0.3), 10s))
      << page.evaluate(find(card(id, "video")) + ".src");
  EXPECT_EQ(page.evaluate(find(card(id, "video")) + ".videoWidth"), "160");
  EXPECT_EQ(page.evaluate(find(card(id, ".badge")) + ".textContent"), "\"event clip\"");
  // The clip begins with the pre-roll: the still picture.
  page.evaluate("new Promise((done) => { const v = " + find(card(id, "video")) +
                "; v.pause(); v.addEventListener('seeked', () => done(true), {once: true});"
                " v.currentTime = 0; })");
  const cv::Mat still = shown_by_viewer(testing_support::still_scene());
  EXPECT_LT(difference(video_picture(page, id), still).mean, kMeanDifference);

  // The event is marked on the timeline too, and its mark plays it.
  page.click_on(card(id, ".playback .button"));
  ASSERT_TRUE(page.wait_for("!" + find(card(id, "video")) + ".getAttribute('src')", 5s));
  page.click_on(card(id, ".timeline .mark[data-event=" + event + "]"));
  EXPECT_TRUE(page.wait_for(plays(id, clip), 10s))
      << page.evaluate(find(card(id, "video")) + ".src");
  EXPECT_TRUE(hub_->process().running());
}

// Keeps ended events of camera `id` that started at `starts` (Unix ms) in the hub's database at
// `path`, with ids from 1 in that order, as a hub that has run a while holds them; each has a
// thumbnail and a clip (a byte each: no test looks at them).
void keep_events(const std::string& path, const std::string& id,
                 const std::vector<std::int64_t>& starts) {
  std::string sql = "BEGIN;";
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::string start = std::to_string(starts[i]), end = std::to_string(starts[i] + 2000);
    sql +=
        "INSERT INTO events (id, camera, start_ms, end_ms, last_frame_ms, peak, thumbnail, "
        "clip) VALUES (" +
        std::to_string(i + 1) + ", '" + id + "', " + start + ", " + end + ", " + end +
        ", 0.05, x'00', x'00');";
  }
  sql += "COMMIT;";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string said = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(done, SQLITE_OK) << said;
}

// The ids `newest` down to `oldest`, as the list of events shows them (newest first).
std::string ids_from(int newest, int oldest) {
  std::string ids;
  for (int id = newest; id >= oldest; --id) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  return ids;
}

// More events than the list shows at first: "Older events" adds the page before the oldest
// listed, each event once and none skipped where two share a millisecond at a page's edge, until
// the hub has no more; an event that starts later joins them at the top, the older ones kept.
TEST_F(HubInBrowser, OlderEventsAreListedPageByPageEachOnceAndANewEventJoinsThem) {
  hub_.reset();
  const std::string database = folder_.file("events.db");
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH,
      std::vector<std::string>{"--events", database, "--motion-hold", "1", "--pre-roll", "1"});
  ScriptedCamera camera;
  const std::string id = "127.0.0.2";
  // 45 events ten seconds apart an hour ago (ids 1 to 45, oldest first); the 20th and 21st
  // newest (ids 26 and 25) start in the same millisecond, and so do the 40th and 41st (6 and 5):
  // at the edges of the pages.
  const std::int64_t hour_ago = unix_ms(std::chrono::system_clock::now()) - 3600000;
  std::vector<std::int64_t> starts;
  for (int i = 0; i < 45; ++i) starts.push_back(hour_ago + i * 10000);
  starts[24] = starts[25];
  starts[4] = starts[5];
  keep_events(database, id, starts);
  if (HasFatalFailure()) return;

  testing_support::Browser& page = browser();
  page.open(url());
  const std::string listed = "Array.from(document.querySelectorAll('" +
                             card(id, ".event-list button") + "'), (b) => b.dataset.event).join()";
  const std::string older = find(card(id, ".events .older"));
  const auto lists = [&](const std::string& ids) {
    return page.wait_for(listed + " === '" + ids + "'", 15s)
               ? testing::AssertionSuccess()
               : testing::AssertionFailure() << "lists " << page.evaluate(listed);
  };
  ASSERT_TRUE(lists(ids_from(45, 26)));
  EXPECT_EQ(page.evaluate(older + ".hidden"), "false") << "the hub may have more";
  page.click_on(card(id, ".events .older"));
  ASSERT_TRUE(lists(ids_from(45, 6)));
  EXPECT_EQ(page.evaluate(older + ".hidden"), "false");
  page.click_on(card(id, ".events .older"));
  ASSERT_TRUE(lists(ids_from(45, 1)));
  EXPECT_TRUE(page.wait_for(older + ".hidden", 5s)) << "a page of 5 is the last";

  // A new event: listed first once the badge has come and gone, the older ones still there.
  camera.moving = true;
  EXPECT_TRUE(page.wait_for("!" + find(card(id, ".motion")) + ".hidden", 15s)) << "no motion badge";
  camera.moving = false;
  EXPECT_TRUE(page.wait_for(find(card(id, ".motion")) + ".hidden", 15s));
  EXPECT_TRUE(lists(ids_from(46, 1)));
  EXPECT_EQ(page.evaluate(older + ".hidden"), "true");
}

// At a phone's width (390 CSS pixels) the card with its timeline, its download links and its
// events fits the screen: nothing sticks out to the side.
TEST_F(HubInBrowser, AtAPhonesWidthTheCardWithItsTimelineAndEventsFits) {
  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH, std::vector<std::string>{"--record", folder_.file("recordings")});
  stream(cameras_[0]);
  const std::string id = cameras_[0].id;
  // A segment listed before the page asks (at 24 h it asks again once a minute).
  ASSERT_TRUE(
      testing_support::eventually([&] { return !recorded(hub_->http_port(), id).empty(); }, 30s));
  testing_support::Browser phone(CHROMIUM_PATH, folder_.file("phone"), 390, 844);
  phone.open(url());
  ASSERT_TRUE(phone.wait_for(find(card(id, ".history")) + " && !" + find(card(id, ".history")) +
                                 ".hidden && !" + find(card(id, ".events")) + ".hidden",
                             20s))
      << phone.log();
  EXPECT_EQ(phone.evaluate("document.documentElement.scrollWidth <= innerWidth"), "true")
      << phone.evaluate("[document.documentElement.scrollWidth, innerWidth]");
  // At 24 h, seconds of recording are a mark one sees, not a pixel; the line under the timeline
  // says what is recorded, and the time-lapse is of that: twice as fast, not 1440 times.
  ASSERT_TRUE(phone.wait_for(find(card(id, ".timeline .recorded")), 10s));
  EXPECT_EQ(
      phone.evaluate(find(card(id, ".timeline .recorded")) + ".getBoundingClientRect().width >= 5"),
      "true");
  EXPECT_EQ(phone.evaluate(find(card(id, ".history .row:last-child .muted")) +
                           ".textContent.startsWith('recorded ')"),
            "true")
      << phone.evaluate(find(card(id, ".history .row:last-child .muted")) + ".textContent");
  const std::string lapse = phone.evaluate(find(card(id, ".history a[download] + a[download]")) +
                                           ".getAttribute('href')");
  EXPECT_NE(lapse.find("speed=2\""), std::string::npos) << lapse;
  // No label of the timeline reaches past its edges.
  EXPECT_EQ(phone.evaluate("(() => { const t = " + find(card(id, ".ticks")) +
                           ".getBoundingClientRect(); return [..." + find(card(id, ".ticks")) +
                           ".children].every(s => { const r = s.getBoundingClientRect(); "
                           "return r.left >= t.left && r.right <= t.right; }); })()"),
            "true");
  for (const char* part : {"canvas", ".timeline", ".history .row:last-child", ".events"}) {
    const std::string inside =
        phone.evaluate("(() => { const r = " + find(card(id, part)) +
                       ".getBoundingClientRect(); return r.left >= 0 && r.right <= innerWidth &&"
                       " r.width > innerWidth / 2; })()");
    EXPECT_EQ(inside, "true") << part;
  }
}

// A UDP port that was free a moment ago, for a hub of the test's own.
std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// `count` datagrams of 10 bytes, which make no frame, from `from` to 127.0.0.1:`port`.
void send_datagrams(const std::string& from, std::uint16_t port, int count) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(sendto(fd, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 10);
  close(fd);
}

// The page as a newcomer first meets it: before any camera, it says the hub's UDP port and the
// command to try; a sender heard that made no frame is listed with its datagrams. Then at a
// laptop's width two cameras sit side by side, and at a phone's one under the other, nothing
// wider than the screen; the page's icon is the hub's.
TEST_F(HubInBrowser, TheFirstPageSaysWhereToSendAndTheGridFillsTheWidth) {
  hub_.reset();
  const std::uint16_t port = free_udp_port();
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH, std::vector<std::string>{"--port", std::to_string(port), "--name",
                                               cameras_[1].address + "=" + cameras_[1].id});
  testing_support::Browser laptop(CHROMIUM_PATH, folder_.file("laptop"), 1366, 900);
  laptop.open(url());
  const std::string where = find("#receiving");
  ASSERT_TRUE(laptop.wait_for(
      where + " && " + where + ".textContent.includes('UDP port " + std::to_string(port) + "')",
      10s))
      << laptop.evaluate("document.body.innerText");
  EXPECT_NE(laptop.evaluate(find("#empty code") + ".textContent").find("frame-sender --host "),
            std::string::npos);
  EXPECT_NE(
      laptop.evaluate(find("#empty code") + ".textContent").find("--port " + std::to_string(port)),
      std::string::npos);
  // Three datagrams of no frame from 127.0.0.4.
  send_datagrams("127.0.0.4", port, 3);
  EXPECT_TRUE(
      laptop.wait_for(find("#senders") + ".textContent.includes('127.0.0.4 (3 datagrams')", 10s))
      << laptop.evaluate(find("#senders") + ".textContent");
  // The icon the page names, and the one a browser asks for by itself.
  for (const char* icon : {"document.querySelector('link[rel=icon]').href", "'/favicon.ico'"})
    EXPECT_EQ(laptop.evaluate("fetch(" + std::string(icon) +
                              ").then(r => r.status + ' ' + r.headers.get('content-type'))"),
              "\"200 image/svg+xml\"")
        << icon;

  for (const Camera& camera : cameras_) stream(camera, {"--port", std::to_string(port)});
  const std::string both = "document.querySelectorAll('article.camera').length === 2";
  ASSERT_TRUE(laptop.wait_for(both, 15s));
  EXPECT_EQ(laptop.evaluate(find("#empty") + ".hidden"), "true");
  // Columns as the cards' boxes show them: how many tops the first row shares, and how wide.
  const std::string columns =
      "(() => { const r = [...document.querySelectorAll('article.camera')].map(c => "
      "c.getBoundingClientRect()); return [r.filter(b => b.top === r[0].top).length, "
      "Math.round(r[0].width), document.documentElement.scrollWidth <= innerWidth]; })()";
  const std::string side_by_side = laptop.evaluate(columns);
  std::smatch found;
  ASSERT_TRUE(std::regex_match(side_by_side, found, std::regex("\\[2,(\\d+),true\\]")))
      << side_by_side;
  // Wider than the 666 px a card was: it grows with the window.
  EXPECT_GT(std::stoi(found[1].str()), 620) << side_by_side;

  testing_support::Browser phone(CHROMIUM_PATH, folder_.file("phone"), 390, 844);
  phone.open(url());
  ASSERT_TRUE(phone.wait_for(both, 15s));
  const std::string stacked = phone.evaluate(columns);
  EXPECT_TRUE(std::regex_match(stacked, std::regex("\\[1,\\d+,true\\]"))) << stacked;
  // The card's words, each with its meaning a hover away.
  const std::string labels = phone.evaluate(
      "[...document.querySelectorAll('.health div')].slice(0, 5).map(d => "
      "d.querySelector('dt').textContent + (d.title ? '+' : '-')).join()");
  EXPECT_EQ(labels, "\"fps+,frames+,incomplete+,longest pause+,dropped here+\"");
}

// Behind --auth the page is asked for the password once, as every path is; the browser then
// sends it with every request of the page: the live pictures' WebSocket, the timeline, the events
// and the recording the timeline plays.
TEST_F(HubInBrowser, BehindAPasswordEverythingThePageShowsComesWithThePasswordGivenOnce) {
  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH,
      std::vector<std::string>{"--auth", testing_support::kAuth, "--record",
                               folder_.file("recordings"), "--segment-seconds", "2"});
  const std::string password = "Authorization: Basic YW5uOnMzY3JldA==\r\n";  // kAuth
  const std::string id = cameras_[0].id;
  stream(cameras_[0]);
  // A whole segment of a second or more, to play.
  Recorded played;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        for (const Recorded& segment : recorded(hub_->http_port(), id, password))
          if (!segment.recording && segment.end - segment.start >= 1000) played = segment;
        return !played.url.empty();
      },
      20s));

  testing_support::Browser& page = browser();
  page.give_password("ann", "s3cret");
  page.open(url());
  EXPECT_TRUE(page.wait_for("document.getElementById('link').dataset.state === 'open' && " +
                                find(card(id, ".screen .note")) + ".hidden",
                            20s))
      << "no live picture";
  ASSERT_TRUE(page.wait_for(
      "!" + find(card(id, ".history")) + ".hidden && !" + find(card(id, ".events")) + ".hidden",
      20s));
  page.click_on(card(id, ".history button[data-span=\"60000\"]"));
  click_timeline_at(page, id, played.start + 300);
  EXPECT_TRUE(page.wait_for(plays(id, played.url), 10s))
      << page.evaluate(find(card(id, "video")) + ".src");
  EXPECT_GE(page.prompts(), 1) << "the hub never asked for the password";
}

// Played from a few seconds ago, the segment still being written goes on as it grows: the page
// opens it again where its first reading ended. Played from a moment ago, it catches up with the
// camera at once, and the live picture follows.
TEST_F(HubInBrowser, ARecordingPlayedFromSecondsAgoGoesOnWhileItIsWrittenAndThenLive) {
  // Files end on the hour: the segment must go on being written for the whole test, which on a
  // busy machine takes up to a minute or more, so a test that could cross the hour starts
  // after it.
  const std::int64_t hour = 3600000,
                     to_the_hour = hour - unix_ms(std::chrono::system_clock::now()) % hour;
  if (to_the_hour < 120000)
    std::this_thread::sleep_for(std::chrono::milliseconds(to_the_hour + 1000));
  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH, std::vector<std::string>{"--record", folder_.file("recordings"),
                                               "--segment-seconds", "3600"});
  const std::string id = cameras_[0].id;
  stream(cameras_[0]);
  // A segment written for 3.5 s.
  Recorded writing;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const auto segments = recorded(hub_->http_port(), id);
        if (segments.empty() || !segments.back().recording) return false;
        writing = segments.back();
        return unix_ms(std::chrono::system_clock::now()) - writing.start > 3500;
      },
      40s));

  testing_support::Browser& page = browser();
  page.open(url());
  ASSERT_TRUE(page.wait_for("!" + find(card(id, ".history")) + ".hidden", 20s));
  page.click_on(card(id, ".history button[data-span=\"60000\"]"));
  const std::string video = find(card(id, "video"));
  click_timeline_at(page, id, unix_ms(std::chrono::system_clock::now()) - 3000);
  ASSERT_TRUE(page.wait_for(plays(id, writing.url, 0) + " && " + video + ".duration > 0", 10s))
      << page.evaluate(video + ".src");
  // Half a second past the end of the file as it was first read, and then as it was read again.
  for (int read = 0; read < 2; ++read) {
    const double later = std::stod(page.evaluate(video + ".duration")) + 0.5;
    EXPECT_TRUE(page.wait_for(plays(id, writing.url, later), 15s))
        << "the video stopped at " << page.evaluate(video + ".currentTime") << " s, not past "
        << later << " (src " << page.evaluate(video + ".src") << ", readyState "
        << page.evaluate(video + ".readyState") << ", duration "
        << page.evaluate(video + ".duration") << ")";
  }

  // The newest moment the timeline shows (it is drawn once a second).
  const std::int64_t newest =
      std::stoll(page.evaluate("+" + find(card(id, ".timeline")) + ".dataset.to")) - 300;
  click_timeline_at(page, id, newest);
  EXPECT_TRUE(page.wait_for("!" + find(card(id)) + ".classList.contains('playing')", 10s))
      << "caught up, and not live: " << page.evaluate(video + ".currentTime");
}

// The bytes of camera `id`'s frames sent to live pages so far, as /metrics says.
std::uint64_t live_bytes_sent(std::uint16_t port, const std::string& id) {
  const std::string text = testing_support::http_get(port, "/metrics").body;
  const std::string name =
      "frame_hub_camera_sent_bytes_total{camera=\"" + id + "\",kind=\"live\"} ";
  const auto at = text.find(name);
  if (at == std::string::npos) throw std::runtime_error("no " + name + "in\n" + text);
  return std::stoull(text.substr(at + name.size()));
}

// A page asks only for the cameras it shows: of three cameras, the one whose card is below the
// window's edge is sent nothing, until the page is scrolled to it, when the others scrolled away
// are sent nothing in turn.
TEST_F(HubInBrowser, ACameraScrolledOutOfViewIsSentNothingUntilItIsScrolledBack) {
  std::vector<Camera> three = cameras_;
  three.push_back({"127.0.0.4", "solid:0x07e0", "127.0.0.4"});
  for (const Camera& camera : three) stream(camera);
  // Two cards side by side fill the row at this width; the third, below them, is out of a
  // window this short.
  testing_support::Browser page(CHROMIUM_PATH, folder_.file("short"), 1400, 600);
  page.open(url());
  for (const Camera& camera : three)
    ASSERT_TRUE(page.wait_for(find(card(camera.id, "canvas")), 20s)) << camera.id << " has no card";
  const auto in_view = [&](const Camera& camera) {
    return page.evaluate("(() => { const r = " + find(card(camera.id, "canvas")) +
                         ".getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; "
                         "})()") == "true";
  };
  // Whether the hub goes on sending each camera (its bytes grow over a second), once what the
  // page asked has settled.
  const auto sent_on = [&](const Camera& camera) {
    return testing_support::eventually(
        [&] {
          const std::uint64_t before = live_bytes_sent(hub_->http_port(), camera.id);
          std::this_thread::sleep_for(500ms);
          return live_bytes_sent(hub_->http_port(), camera.id) > before;
        },
        15s);
  };
  const auto not_sent = [&](const Camera& camera) {
    return testing_support::eventually(
        [&] {
          const std::uint64_t before = live_bytes_sent(hub_->http_port(), camera.id);
          std::this_thread::sleep_for(1500ms);
          return live_bytes_sent(hub_->http_port(), camera.id) == before;
        },
        15s);
  };
  // The cards stand in the order the cameras came: the one below is whichever came last.
  std::vector<Camera> shown, below;
  for (const Camera& camera : three) (in_view(camera) ? shown : below).push_back(camera);
  ASSERT_TRUE(shown.size() == 2 && below.size() == 1)
      << "the layout is not what the test takes it for: "
      << page.evaluate(
             "Array.from(document.querySelectorAll('canvas')).map(c => "
             "[c.parentNode.parentNode.dataset.camera, c.getBoundingClientRect().top])");
  EXPECT_TRUE(sent_on(shown[0]));
  EXPECT_TRUE(sent_on(shown[1]));
  EXPECT_TRUE(not_sent(below[0]));
  EXPECT_EQ(live_bytes_sent(hub_->http_port(), below[0].id), 0u) << "sent before it was ever shown";

  page.evaluate(find(card(below[0].id, "canvas")) + ".scrollIntoView({block: 'end'})");
  ASSERT_TRUE(in_view(below[0]));
  ASSERT_FALSE(in_view(shown[0]) || in_view(shown[1]));
  EXPECT_TRUE(sent_on(below[0]));
  EXPECT_TRUE(not_sent(shown[0]));
  EXPECT_TRUE(not_sent(shown[1]));
  // What the page shows of it is the camera's picture: the first pixel of the frame as the
  // viewer shows it.
  const cv::Vec3b expected = pattern_picture(below[0].pattern).at<cv::Vec3b>(0, 0);
  EXPECT_TRUE(page.wait_for(
      "(() => { const d = " + find(card(below[0].id, "canvas")) +
          ".getContext('2d').getImageData(0, 0, 1, 1).data; return d[0] === " +
          std::to_string(expected[2]) + " && d[1] === " + std::to_string(expected[1]) +
          " && d[2] === " + std::to_string(expected[0]) + "; })()",
      5s));
  // The hub counts the page as a client of the camera it shows only.
  const std::string json = testing_support::http_get(hub_->http_port(), "/cameras.json").body;
  const auto clients_of = [&json](const std::string& id) {
    const auto at = json.find("\"clients\":", json.find("\"id\":\"" + id + "\""));
    return json.substr(at, json.find('}', at) - at + 1);
  };
  EXPECT_EQ(clients_of(below[0].id),
            "\"clients\":{\"mjpeg\":0,\"live\":1,\"rtsp\":0,\"webrtc\":0}");
  EXPECT_EQ(clients_of(shown[0].id),
            "\"clients\":{\"mjpeg\":0,\"live\":0,\"rtsp\":0,\"webrtc\":0}");
}

// Chooses the form of camera `id`'s live picture by its card's switch, as a user picks it.
void choose_form(testing_support::Browser& page, const std::string& id, const std::string& form) {
  page.evaluate("(() => { const s = " + find(card(id, "select.form-choice")) + "; s.value = '" +
                form + "'; s.dispatchEvent(new Event('change')); })()");
}

// Whether camera `id`'s live H.264 plays: its video has a picture and moves on.
std::string plays_h264(const std::string& id) {
  const std::string video = find(card(id, ".screen video"));
  return video + " && " + video + ".readyState >= 2 && " + video + ".currentTime > 0.5 && !" +
         video + ".paused";
}

// Shown in H.264, the camera plays through Media Source Extensions from its one encoder: the
// picture is the camera's within H.264's loss, the card says the form and its bit rate, and the
// hub sends a small part of what the raw frames took.
TEST_F(HubInBrowser, ACameraShownInH264PlaysItsColoursAtAFractionOfTheRawBytes) {
  const Camera& camera = cameras_[0];
  stream(camera);
  testing_support::Browser& page = browser();
  page.open(url());
  ASSERT_TRUE(page.wait_for(find(card(camera.id, "select.form-choice")), 20s));
  // Raw first: the bytes it takes over a second.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return live_bytes_sent(hub_->http_port(), camera.id) > 0; }, 10s));
  std::uint64_t before = live_bytes_sent(hub_->http_port(), camera.id);
  std::this_thread::sleep_for(2s);
  const std::uint64_t raw = live_bytes_sent(hub_->http_port(), camera.id) - before;

  choose_form(page, camera.id, "h264");
  ASSERT_TRUE(page.wait_for(plays_h264(camera.id), 15s))
      << page.evaluate("(() => { const v = " + find(card(camera.id, ".screen video")) +
                       "; return v ? [v.readyState, v.currentTime, v.paused, v.error && "
                       "v.error.message] : 'no video'; })()");
  // The video in the canvas's place, not beside it.
  const std::string canvas_shown =
      "getComputedStyle(" + find(card(camera.id, ".screen canvas")) + ").display !== 'none'";
  EXPECT_EQ(page.evaluate(canvas_shown), "false");
  // Within H.264's loss of the camera's colours (a player that took them for BT.709's, as
  // Chromium takes a stream that does not say, is 39 off at the green bar).
  const Difference apart =
      difference(video_picture(page, camera.id, ".screen video"), pattern_picture(camera.pattern));
  EXPECT_LT(apart.mean, kMeanDifference) << apart;
  EXPECT_LT(apart.at_bars, kBarDifference) << apart;
  // The card says so, with a bit rate in kbit/s.
  EXPECT_TRUE(page.wait_for(
      "/^H\\.264 · \\d+ kbit\\/s$/.test(" + find(card(camera.id, ".form-text")) + ".textContent)",
      5s))
      << page.evaluate(find(card(camera.id, ".form-text")) + ".textContent");
  before = live_bytes_sent(hub_->http_port(), camera.id);
  std::this_thread::sleep_for(2s);
  const std::uint64_t h264 = live_bytes_sent(hub_->http_port(), camera.id) - before;
  EXPECT_GT(h264, 0u);
  EXPECT_LT(h264 * 20, raw) << "H.264 " << h264 << " bytes in 2 s, raw " << raw;
  std::printf("in 2 s at 20 fps: raw %llu bytes, H.264 %llu bytes\n",
              static_cast<unsigned long long>(raw), static_cast<unsigned long long>(h264));
  // Held at the live edge: the picture lags what arrived by less than half a second.
  std::this_thread::sleep_for(3s);
  const std::string video = find(card(camera.id, ".screen video"));
  EXPECT_EQ(page.evaluate("(() => { const v = " + video +
                          "; const b = v.buffered; return b.length > 0 && b.end(b.length - 1) - "
                          "v.currentTime < 0.5 && b.end(b.length - 1) - b.start(0) < 5; })()"),
            "true")
      << page.evaluate("(() => { const v = " + video +
                       "; const b = v.buffered; return [v.currentTime, b.start(0), b.end(b.length "
                       "- 1)]; })()");

  // Back to raw: the canvas again, exactly the camera's pixels.
  choose_form(page, camera.id, "raw");
  EXPECT_TRUE(page.wait_for("!" + find(card(camera.id, ".screen video")), 5s));
  EXPECT_EQ(page.evaluate(canvas_shown), "true");
  EXPECT_TRUE(page.wait_for(
      "/^raw · [\\d.]+ Mbit\\/s$/.test(" + find(card(camera.id, ".form-text")) + ".textContent)",
      5s))
      << page.evaluate(find(card(camera.id, ".form-text")) + ".textContent");
}

// On a link of 1 Mbit/s, which carries a sixth of the camera's raw frames, the page chooses H.264
// by itself and plays it at the camera's rate.
TEST_F(HubInBrowser, OnASlowLinkThePageChoosesH264ByItselfAndPlaysAtTheCamerasRate) {
  const Camera& camera = cameras_[0];
  stream(camera);
  testing_support::Browser& page = browser();
  page.limit_network(1e6 / 8);
  page.open(url());
  ASSERT_TRUE(page.wait_for(find(card(camera.id, "select.form-choice")), 20s));
  EXPECT_EQ(page.evaluate(find(card(camera.id, "select.form-choice")) + ".value"), "\"auto\"");
  ASSERT_TRUE(page.wait_for(plays_h264(camera.id), 20s))
      << page.evaluate(find(card(camera.id, ".form-text")) + ".textContent");
  EXPECT_TRUE(page.wait_for(
      "/^H\\.264 · \\d+ kbit\\/s$/.test(" + find(card(camera.id, ".form-text")) + ".textContent)",
      5s))
      << page.evaluate(find(card(camera.id, ".form-text")) + ".textContent");
  // The camera sends 20 frames a second: the video shows nearly as many.
  const std::string frames =
      find(card(camera.id, ".screen video")) + ".getVideoPlaybackQuality().totalVideoFrames";
  const long before = std::stol(page.evaluate(frames));
  std::this_thread::sleep_for(3s);
  const long shown = std::stol(page.evaluate(frames)) - before;
  EXPECT_GE(shown, 48) << "frames shown in 3 s";
  // And it is the camera.
  const Difference apart =
      difference(video_picture(page, camera.id, ".screen video"), pattern_picture(camera.pattern));
  EXPECT_LT(apart.mean, kMeanDifference) << apart;
}

}  // namespace

// Where the point (`x`, `y`) of a camera's picture is in the window, by the areas' editor over
// it: [x, y] in CSS pixels.
std::pair<double, double> on_picture(testing_support::Browser& page, const std::string& id, int x,
                                     int y) {
  const std::string box = page.evaluate(
      "(() => { const r = " + find(card(id, ".screen .areas")) +
      ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height].join(' '); })()");
  double left = 0, top = 0, width = 0, height = 0;
  std::istringstream(box.substr(1, box.size() - 2)) >> left >> top >> width >> height;
  return {left + x * width / 160, top + y * height / 120};
}

// A zone drawn on the card with the mouse, three clicks on the picture and one of its points
// dragged elsewhere, named and saved behind the hub's password, is kept by the hub in the
// picture's own coordinates and drawn again over the picture after a restart; without the
// password the page's save is refused.
TEST_F(HubInBrowser, AZoneDrawnWithClicksAndADragIsSavedAndFoundAgainAfterARestart) {
  const std::vector<std::string> args{"--auth",   testing_support::kAuth,
                                      "--events", folder_.file("events.db"),
                                      "--name",   "127.0.0.3=porch"};
  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(FRAME_HUB_PATH, args);
  const std::string id = cameras_[1].id;
  stream(cameras_[1]);
  testing_support::Browser& page = browser();
  page.give_password("ann", "s3cret");
  const auto open_editor = [&] {
    page.open(url());
    ASSERT_TRUE(page.wait_for(find(card(id, ".screen .note")) + ".hidden", 20s))
        << "no live picture";
    page.click_on(card(id, ".areas-open"));
    ASSERT_TRUE(page.wait_for(find(card(id, ".areas-status")) + ".textContent === ''", 10s))
        << page.evaluate(find(card(id, ".areas-status")) + ".textContent");
  };
  open_editor();
  for (const auto& [x, y] : {std::pair{20, 20}, {80, 20}, {80, 80}}) {
    const auto [at_x, at_y] = on_picture(page, id, x, y);
    page.click(at_x, at_y);
  }
  const auto [from_x, from_y] = on_picture(page, id, 80, 80);
  const auto [to_x, to_y] = on_picture(page, id, 60, 100);
  page.drag(from_x, from_y, to_x, to_y);
  page.evaluate("(() => { const n = " + find(card(id, ".areas-name")) +
                "; n.value = 'step'; n.dispatchEvent(new Event('input')); })()");
  page.click_on(card(id, ".areas-save"));
  ASSERT_TRUE(page.wait_for(find(card(id, ".areas-status")) + ".textContent === 'saved'", 10s))
      << page.evaluate(find(card(id, ".areas-status")) + ".textContent");
  const std::string password = "Authorization: Basic YW5uOnMzY3JldA==\r\n";  // kAuth
  const std::string kept =
      "{\"masks\":[],\"zones\":{\"step\":[[20, 20], [80, 20], [60, 100]]},"
      "\"zones-only\":false}";
  EXPECT_EQ(testing_support::http_get(hub_->http_port(), "/camera/porch/areas", password).body,
            kept);
  // The same save from the page without the password is refused, and changes nothing.
  EXPECT_EQ(page.evaluate("fetch('camera/porch/areas', {method: 'PUT', credentials: 'omit', "
                          "headers: {'Content-Type': 'application/json'}, body: '{}'})"
                          ".then(answer => answer.status)"),
            "401");
  EXPECT_EQ(testing_support::http_get(hub_->http_port(), "/camera/porch/areas", password).body,
            kept);

  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(FRAME_HUB_PATH, args);
  EXPECT_EQ(testing_support::http_get(hub_->http_port(), "/camera/porch/areas", password).body,
            kept);
  open_editor();
  EXPECT_EQ(
      page.evaluate("Array.from(document.querySelectorAll('" + card(id, ".areas polygon.zone") +
                    "')).map(p => p.getAttribute('points')).join(';')"),
      "\"20,20 80,20 60,100\"");
}

// A page of another site cannot change a camera's areas: its script's PUT of JSON needs the
// hub's leave (a preflight the hub does not grant), and what it may send without one (a POST of
// text, as a form sends) is refused; the areas stay as they were.
TEST_F(HubInBrowser, APageOfAnotherSiteCannotChangeACamerasAreas) {
  hub_.reset();
  hub_ = std::make_unique<testing_support::HubProcess>(
      FRAME_HUB_PATH,
      std::vector<std::string>{"--events", folder_.file("events.db"), "--name", "127.0.0.3=porch"});
  const std::string areas =
      "http://127.0.0.1:" + std::to_string(hub_->http_port()) + "/camera/porch/areas";
  const std::string before =
      testing_support::http_get(hub_->http_port(), "/camera/porch/areas").body;
  OtherSite site(
      "<!doctype html><title>elsewhere</title><p id=\"json\">pending</p><p id=\"text\">pending</p>"
      "<script>"
      "const body = JSON.stringify({masks: [[[0, 0], [160, 0], [160, 120]]]});"
      "const say = (id, what) => { document.getElementById(id).textContent = what; };"
      "fetch('" +
      areas +
      "', {method: 'PUT', headers: {'Content-Type': 'application/json'}, body})"
      ".then(() => say('json', 'sent'), () => say('json', 'refused'));"
      "fetch('" +
      areas +
      "', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body})"
      ".then(() => say('text', 'sent'), () => say('text', 'failed'));"
      "</script>");
  const Look seen =
      look_until([](const Look& shown) { return shown.dom.find(">pending<") == std::string::npos; },
                 site.url());
  EXPECT_NE(seen.dom.find("<p id=\"json\">refused<"), std::string::npos) << seen.dom;
  // Sent, its answer unreadable to the page: the hub's refusal.
  EXPECT_NE(seen.dom.find("<p id=\"text\">sent<"), std::string::npos) << seen.dom;
  EXPECT_EQ(testing_support::http_get(hub_->http_port(), "/camera/porch/areas").body, before);
  EXPECT_EQ(before, "{\"masks\":[],\"zones\":{},\"zones-only\":false}");
}
