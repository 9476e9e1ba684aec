// frame-hub's motion events end to end: a sender on loopback plays a scripted scene, the real hub
// watches it, and the events come out of /events.json, their thumbnails and the database, also
// after the hub was killed during an event, and to the receivers of --on-event, whatever the
// others among them do.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "hub/base/wall_time.h"
#include "hub/motion/motion_event.h"
#include "hub/record/segment_name.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/hub_client.h"
#include "support/scenes.h"
#include "support/temp_folder.h"
#include "support/test_certificate.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using SystemTime = std::chrono::system_clock::time_point;

constexpr std::uint32_t kHost2 = 0x7f000002;  // 127.0.0.2
constexpr std::uint32_t kHost3 = 0x7f000003;  // 127.0.0.3
constexpr auto kFrameTime = 33ms;

// Sends frames 0..count-1 of `scene` from 127.0.0.2 at kFrameTime apart, on this thread; returns
// the wall time each frame was sent.
std::vector<SystemTime> play(const std::function<Frame(int)>& scene, int count,
                             std::uint32_t from = kHost2) {
  LoopbackSender sender({from, 0});
  std::vector<SystemTime> sent;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += kFrameTime;
    sent.push_back(std::chrono::system_clock::now());
    sender.send_all(slices(scene(i)));
  }
  return sent;
}

struct ListedEvent {
  int id = 0;
  std::string camera;
  SystemTime start;
  std::optional<SystemTime> end;
  std::string thumbnail;
  std::string clip;
  std::string zones;  // the list's inside: "a","b"
};

std::vector<ListedEvent> events_of(const std::string& json) {
  static const std::regex event(
      R"re(\{"id":([0-9]+),"camera":"([^"]*)","start":"([^"]+)","end":(null|"[^"]+"),"peak":[0-9.]+,"thumbnail":(null|"[^"]+"),"clip":(null|"[^"]+"),"zones":\[([^\]]*)\]\})re");
  std::vector<ListedEvent> events;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), event);
       it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    ListedEvent e;
    e.id = std::stoi(m[1]);
    e.camera = m[2];
    e.start = testing_support::parse_hub_time(m[3]);
    if (m[4] != "null") e.end = testing_support::parse_hub_time(std::string(m[4]).substr(1));
    if (m[5] != "null") e.thumbnail = std::string(m[5]).substr(1, m[5].length() - 2);
    if (m[6] != "null") e.clip = std::string(m[6]).substr(1, m[6].length() - 2);
    e.zones = m[7];
    events.push_back(e);
  }
  return events;
}

double milliseconds_between(SystemTime a, SystemTime b) {
  return std::chrono::duration<double, std::milli>(a - b).count();
}

// How many of `picture`'s pixels in the square's rows are dark: the square is there.
int dark_in_square_rows(const cv::Mat& picture) {
  cv::Mat dark;
  cv::compare(picture.rowRange(50, 70), 30, dark, cv::CMP_LT);
  return cv::countNonZero(dark);
}

TEST(HubEvents, ASquareMovingOverAStillPictureIsOneEventWithItsStartEndThumbnailAndClip) {
  HubProcess hub(FRAME_HUB_PATH, {"--motion-hold", "1", "--pre-roll", "1"});
  const std::uint16_t port = hub.http_port();
  EXPECT_EQ(http_get(port, "/events.json").body, "{\"events\":[]}");
  // 2 s still, the square for 2 s (frames 60 to 119), then still for 2 s.
  const auto sent = play([](int i) { return moving_square_scene(i, 60, 120); }, 180);
  const std::string said = hub.process().read_until("at most", 5s);
  HttpResponse listed = http_get(port, "/events.json");
  EXPECT_EQ(listed.field("Content-Type"), "application/json");
  const auto events = events_of(listed.body);
  ASSERT_EQ(events.size(), 1u) << listed.body << "\n" << said;
  const ListedEvent& event = events[0];
  EXPECT_EQ(event.camera, "127.0.0.2");
  // Within a frame or two of the first square's frame; the end a hold after the last one.
  EXPECT_NEAR(milliseconds_between(event.start, sent[60]), 0, 70);
  ASSERT_TRUE(event.end);
  EXPECT_NEAR(milliseconds_between(*event.end, sent[119] + 1s), 0, 70);
  EXPECT_NE(said.find("frame-hub: camera 127.0.0.2: motion from "), std::string::npos) << said;
  const std::string health = http_get(port, "/cameras.json").body;
  EXPECT_NE(health.find("\"motion\":false"), std::string::npos) << health;

  // The thumbnail is a frame with the square in it.
  ASSERT_EQ(event.thumbnail, "/events/" + std::to_string(event.id) + "/thumbnail.jpg");
  const HttpResponse thumbnail = http_get(port, event.thumbnail);
  EXPECT_EQ(thumbnail.field("Content-Type"), "image/jpeg");
  const cv::Mat picture =
      cv::imdecode(std::vector<std::uint8_t>(thumbnail.body.begin(), thumbnail.body.end()),
                   cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(picture.size(), cv::Size(160, 120));
  EXPECT_GT(dark_in_square_rows(picture), 300);

  // The clip: H.264 from a second (the pre-roll) before the start, and up to the next key frame
  // before that (the encoder makes one a second), to the end; its first frame is the still
  // picture, without the square.
  HttpResponse clip;
  ASSERT_TRUE(eventually(
      [&] {
        listed = http_get(port, "/events.json");
        return !events_of(listed.body).empty() && !events_of(listed.body)[0].clip.empty();
      },
      5s))
      << listed.body;
  ASSERT_EQ(events_of(listed.body)[0].clip, "/events/" + std::to_string(event.id) + "/clip.mp4");
  clip = http_get(port, events_of(listed.body)[0].clip);
  EXPECT_EQ(clip.field("Content-Type"), "video/mp4");
  TempFolder folder("hub-clip");
  const std::string mp4 = folder.file("clip.mp4"), first = folder.file("first.png");
  std::ofstream(mp4, std::ios::binary) << clip.body;
  const CommandResult probe =
      ffprobe(mp4, "stream=codec_name,width,height,nb_read_frames:format=duration",
              "default=noprint_wrappers=1", {"-count_frames"}, 20s);
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("codec_name=h264\nwidth=160\nheight=120\n"), std::string::npos)
      << probe.out;
  std::smatch duration, frames;
  ASSERT_TRUE(std::regex_search(probe.out, duration, std::regex("duration=([0-9.]+)")));
  ASSERT_TRUE(std::regex_search(probe.out, frames, std::regex("nb_read_frames=([0-9]+)")));
  const double event_seconds = std::chrono::duration<double>(*event.end - event.start).count();
  EXPECT_GE(std::stod(duration[1]), event_seconds + 1 - 0.1) << probe.out;
  EXPECT_LE(std::stod(duration[1]), event_seconds + 1 + 1 + 0.1) << probe.out;
  // About 30 frames a second, every one of them decoded.
  EXPECT_GE(std::stod(frames[1]), 25 * std::stod(duration[1])) << probe.out;
  const CommandResult decode = run_command(
      {"/usr/bin/ffmpeg", "-v", "error", "-i", mp4, "-frames:v", "1", first}, false, 20s);
  ASSERT_EQ(decode.status, 0) << decode.err;
  EXPECT_EQ(dark_in_square_rows(cv::imread(first, cv::IMREAD_GRAYSCALE)), 0);

  // The query's filters, and what is no event or no query.
  const std::string camera = "/events.json?camera=127.0.0.2&limit=5";
  const struct {
    std::string path;
    int status;
    std::size_t events;
  } cases[] = {
      {camera, 200, 1},
      {"/events.json?camera=yard", 200, 0},
      {"/events.json?from=" + std::to_string(std::chrono::system_clock::to_time_t(sent[0])), 200,
       1},
      {"/events.json?to=2001-01-01T00:00:00Z", 200, 0},
      {"/events.json?from=yesterday", 400, 0},
      {"/events.json?limit=0", 400, 0},
      {"/events/" + std::to_string(event.id + 1) + "/thumbnail.jpg", 404, 0},
      {"/events/01/thumbnail.jpg", 404, 0},
  };
  for (const auto& c : cases) {
    const HttpResponse response = http_get(port, c.path);
    EXPECT_EQ(response.status, c.status) << c.path << ": " << response.body;
    if (c.status == 200) {
      EXPECT_EQ(events_of(response.body).size(), c.events) << c.path;
    }
  }
}

// The camera's pre-roll in memory, as /metrics says it (0 when it holds none).
double pre_roll_bytes(std::uint16_t port) {
  static const std::regex line(
      R"re(frame_hub_camera_pre_roll_bytes\{camera="127\.0\.0\.2"\} ([0-9.e+]+))re");
  const std::string page = http_get(port, "/metrics").body;
  std::smatch found;
  return std::regex_search(page, found, line) ? std::stod(found[1]) : 0;
}

// Without a pre-roll nothing is encoded or held between events (the pre-roll's encoder once ran
// all the same); the event's clip starts at its start, with the square in its first frame.
TEST(HubEvents, WithoutAPreRollNothingIsHeldBetweenEventsAndTheClipStartsAtTheEvent) {
  HubProcess hub(FRAME_HUB_PATH, {"--motion-hold", "1", "--pre-roll", "0"});
  const std::uint16_t port = hub.http_port();
  // Sent on a thread of its own, waited for however the test ends.
  auto camera = std::async(std::launch::async, [] {
    return play([](int i) { return moving_square_scene(i, 60, 120); }, 180);
  });
  // The still picture's first 2 s: no event, nothing held.
  double held_before = 0;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(150ms);
    held_before = std::max(held_before, pre_roll_bytes(port));
  }
  camera.get();
  EXPECT_EQ(held_before, 0);

  std::vector<ListedEvent> events;
  ASSERT_TRUE(eventually(
      [&] {
        events = events_of(http_get(port, "/events.json").body);
        return events.size() == 1 && !events[0].clip.empty();
      },
      10s));
  EXPECT_EQ(pre_roll_bytes(port), 0) << "held after the event's clip was made";
  const HttpResponse clip = http_get(port, events[0].clip);
  TempFolder folder("hub-clip");
  const std::string mp4 = folder.file("clip.mp4"), first = folder.file("first.png");
  std::ofstream(mp4, std::ios::binary) << clip.body;
  const CommandResult probe =
      ffprobe(mp4, "format=duration", "default=noprint_wrappers=1:nokey=1", {}, 20s);
  ASSERT_EQ(probe.status, 0) << probe.err;
  ASSERT_TRUE(events[0].end);
  const double event_seconds =
      std::chrono::duration<double>(*events[0].end - events[0].start).count();
  EXPECT_NEAR(std::stod(probe.out), event_seconds, 0.25) << probe.out;
  const CommandResult decode = run_command(
      {"/usr/bin/ffmpeg", "-v", "error", "-i", mp4, "-frames:v", "1", first}, false, 20s);
  ASSERT_EQ(decode.status, 0) << decode.err;
  EXPECT_GT(dark_in_square_rows(cv::imread(first, cv::IMREAD_GRAYSCALE)), 300);
}

TEST(HubEvents, NoiseAndALightSwitchedOnMakeNoEventAndTheLightIsSaid) {
  HubProcess hub(FRAME_HUB_PATH, {"--motion-hold", "1"});
  play([](int i) { return i < 60 ? noisy_scene(i) : brightness_step_scene(i, 90); }, 150);
  const std::string said = hub.process().read_until("not taken for motion", 3s);
  EXPECT_NE(said.find("frame-hub: camera 127.0.0.2: a change over"), std::string::npos) << said;
  EXPECT_EQ(said.find("motion from"), std::string::npos) << said;
  EXPECT_EQ(http_get(hub.http_port(), "/events.json").body, "{\"events\":[]}");
}

// What SQLite finds of the database's integrity: "ok" when all is well.
std::string integrity_of(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  std::string result;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "null";
        return 0;
      },
      &result, nullptr);
  sqlite3_close(db);
  return result;
}

// A database kept by a hub from before zones: opened, its events listed with no zone, and the
// next event keeps its own.
TEST(HubEvents, ADatabaseFromBeforeZonesOpensAndItsEventsHaveNone) {
  TempFolder folder("hub-events");
  const std::string path = folder.file("events.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // An hour ago, well within retention.
  const std::string start =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         (std::chrono::system_clock::now() - 1h).time_since_epoch())
                         .count());
  const std::string old =
      "CREATE TABLE events(id INTEGER PRIMARY KEY AUTOINCREMENT, camera TEXT NOT NULL, start_ms "
      "INTEGER NOT NULL, end_ms INTEGER, last_frame_ms INTEGER NOT NULL, peak REAL NOT NULL, "
      "thumbnail BLOB, clip BLOB);"
      "INSERT INTO events(camera, start_ms, end_ms, last_frame_ms, peak) VALUES('yard', " +
      start + ", " + start + " + 5000, " + start + " + 5000, 0.1);";
  ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  const std::string config = folder.file("frame-hub.yml");
  std::ofstream(config) << "events: " << path
                        << "\nmotion-hold: 0.5\npre-roll: 0\ncameras:\n  127.0.0.2:\n    zones:\n"
                           "      road: [[0, 40], [160, 40], [160, 80], [0, 80]]\n";
  HubProcess hub(FRAME_HUB_PATH, {"--config", config}, {}, true);
  auto events = events_of(http_get(hub.http_port(), "/events.json").body);
  ASSERT_EQ(events.size(), 1u) << hub.process().errors();
  EXPECT_EQ(events[0].camera, "yard");
  EXPECT_EQ(events[0].zones, "");
  play([](int i) { return moving_square_scene(i, 30, 60); }, 90);
  ASSERT_TRUE(eventually(
      [&] {
        events = events_of(http_get(hub.http_port(), "/events.json").body);
        return events.size() == 2 && events[0].end;
      },
      5s))
      << hub.process().errors();
  EXPECT_EQ(events[0].zones, "\"road\"");
}

TEST(HubEvents, AHubKilledDuringAnEventLeavesItClosedAtItsLastFrameAfterARestart) {
  TempFolder folder("hub-events");
  const std::string db = folder.file("events.db");
  auto hub = std::make_unique<HubProcess>(FRAME_HUB_PATH, std::vector<std::string>{"--events", db});
  // The square moves on: the event runs when the hub is killed.
  const auto sent = play([](int i) { return moving_square_scene(i, 10, 1000); }, 100);
  const auto running = events_of(http_get(hub->http_port(), "/events.json").body);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_FALSE(running[0].end);
  // The page learns of it from the cameras' health.
  const std::string health = http_get(hub->http_port(), "/cameras.json").body;
  EXPECT_NE(health.find("\"state\":\"live\",\"motion\":true"), std::string::npos) << health;
  hub->process().kill();
  hub->process().wait_exit(5s);
  EXPECT_EQ(integrity_of(db), "ok");

  hub = std::make_unique<HubProcess>(FRAME_HUB_PATH, std::vector<std::string>{"--events", db});
  EXPECT_NE(hub->process().output().find("1 event(s) left running are closed"), std::string::npos)
      << hub->process().output();
  const auto closed = events_of(http_get(hub->http_port(), "/events.json").body);
  ASSERT_EQ(closed.size(), 1u);
  ASSERT_TRUE(closed[0].end);
  EXPECT_NEAR(milliseconds_between(closed[0].start, sent[10]), 0, 70);
  // The row is brought up to date once a second: its end is the last frame, or within a second
  // before it.
  const double before_last = milliseconds_between(sent.back(), *closed[0].end);
  EXPECT_GE(before_last, -70);
  EXPECT_LE(before_last, 1100);
}

// The hub ends the parts that tell of an event (motion) before those told (the database): an
// event running at SIGTERM is ended and kept as it stops, not left for the next start to close.
TEST(HubEvents, AHubStoppedDuringAnEventEndsItAndKeepsItsEndAsItStops) {
  TempFolder folder("hub-events");
  const std::string db = folder.file("events.db");
  auto hub = std::make_unique<HubProcess>(FRAME_HUB_PATH, std::vector<std::string>{"--events", db});
  play([](int i) { return moving_square_scene(i, 10, 1000); }, 60);
  ASSERT_EQ(events_of(http_get(hub->http_port(), "/events.json").body).size(), 1u);
  ::kill(hub->process().pid(), SIGTERM);
  EXPECT_EQ(hub->process().wait_exit(10s), 0);
  const std::string said = hub->process().output();
  EXPECT_NE(said.find("frame-hub: stopped"), std::string::npos) << said;
  EXPECT_NE(said.find("frame-hub: camera 127.0.0.2: motion from "), std::string::npos) << said;
  EXPECT_EQ(integrity_of(db), "ok");

  hub = std::make_unique<HubProcess>(FRAME_HUB_PATH, std::vector<std::string>{"--events", db});
  EXPECT_EQ(hub->process().output().find("left running"), std::string::npos)
      << hub->process().output();
  const auto kept = events_of(http_get(hub->http_port(), "/events.json").body);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].end);
}

// An HTTP receiver of webhooks on 127.0.0.1, on a thread of its own: it reads each request and
// answers `answer` (a status line and header fields), or, with no answer, takes the connection
// and never reads from it (a stalled receiver), noting when the hub gives up and closes it.
class HookReceiver {
 public:
  struct Request {
    std::chrono::steady_clock::time_point at;  // when it was whole
    std::string head, body;
  };

  explicit HookReceiver(std::string answer = "") : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error(std::string("the receiver cannot listen: ") + std::strerror(errno));
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HookReceiver() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int accepted() const { return accepted_; }
  // Connections that the hub closed before any answer (a stalled receiver's).
  int closed_by_hub() const { return closed_by_hub_; }

 private:
  struct Client {
    int fd;
    std::string read;
  };

  void serve() {
    std::vector<Client> clients;
    while (!stop_) {
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      for (const Client& c : clients)
        watched.push_back({c.fd, static_cast<short>(answer_.empty() ? POLLRDHUP : POLLIN), 0});
      ::poll(watched.data(), watched.size(), 20);
      if (watched[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          clients.push_back({fd, {}});
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < watched.size(); ++i) {
        Client& c = clients[i - 1];
        if (watched[i].revents == 0) continue;
        if (answer_.empty()) {  // the hub gave up: the stalled receiver read nothing
          ++closed_by_hub_;
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        char bytes[4096];
        const ssize_t n = ::recv(c.fd, bytes, sizeof bytes, 0);
        if (n > 0) c.read.append(bytes, static_cast<std::size_t>(n));
        const auto head_end = c.read.find("\r\n\r\n");
        std::smatch length;
        const std::string head = c.read.substr(0, head_end);
        const bool whole =
            head_end != std::string::npos &&
            std::regex_search(head, length,
                              std::regex("\r\nContent-Length: ([0-9]+)", std::regex::icase)) &&
            c.read.size() >= head_end + 4 + std::stoul(length[1]);
        if (!whole && n > 0) continue;
        if (whole) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(
                {std::chrono::steady_clock::now(), head, c.read.substr(head_end + 4)});
          }
          ::send(c.fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
        ::close(c.fd);
        c.fd = -1;
      }
      clients.erase(
          std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
          clients.end());
    }
    for (const Client& c : clients) ::close(c.fd);
  }

  const std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closed_by_hub_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// https_receiver.py on a free port with `served`'s certificate: the requests it took, as JSON
// lines in LABEL.log.
class HttpsReceiver {
 public:
  HttpsReceiver(const TempFolder& folder, const ServerCertificate& served, const std::string& label)
      : log_(folder.file(label + ".log")),
        process_({"/usr/bin/python3", TESTS_SUPPORT_DIR "/https_receiver.py", served.chain,
                  served.key, log_},
                 {}, true) {
    const std::string said = process_.read_until("\n", 10s);
    std::smatch port;
    if (!std::regex_search(said, port, std::regex("port ([0-9]+)")))
      throw std::runtime_error("https_receiver.py did not start: " + said + process_.errors());
    port_ = port[1];
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
  std::vector<std::string> requests() const {
    std::ifstream file(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  Subprocess& process() { return process_; }

 private:
  std::string log_;
  Subprocess process_;
  std::string port_;
};

std::string json_field(const std::string& line, const std::string& name) {
  std::smatch found;
  const std::regex field("\"" + name + "\": \"((?:[^\"\\\\]|\\\\.)*)\"");
  return std::regex_search(line, found, field) ? found[1].str() : "";
}

std::string from_base64(const std::string& text) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    const auto digit = digits.find(c);
    if (digit == std::string::npos) break;
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return bytes;
}

// Alerts over HTTPS: two events a few seconds apart; ntfy and Telegram (Bot API) receivers
// trusted through --on-event-ca get the first event's picture once (--alert-gap holds the second
// back) while the JSON receiver gets both; a receiver whose certificate no trusted CA signed
// gets nothing, and that is said; the bot's token is in no line of the hub's.
TEST(HubEvents, AlertsWithThePictureGoOverCheckedHttpsAtMostOnceAGap) {
  TempFolder folder("hub-alerts");
  // Two authorities of their own: the hub is told to trust the first.
  for (const char* authority : {"trusted", "stranger"})
    std::filesystem::create_directory(folder.file(authority));
  const TestAuthority trusted(folder.file("trusted")), stranger(folder.file("stranger"));
  HttpsReceiver ntfy(folder, trusted.issue("ntfy"), "ntfy"),
      telegram(folder, trusted.issue("telegram"), "telegram"),
      untrusted(folder, stranger.issue("untrusted"), "untrusted");
  HookReceiver json("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  const std::string token_file = folder.file("token");
  std::ofstream(token_file) << "123456:secret-KEY_of-the-bot\n";
  ::chmod(token_file.c_str(), 0600);
  const std::string telegram_api = telegram.url("");
  HubProcess hub(FRAME_HUB_PATH,
                 {"--motion-hold",
                  "0.5",
                  "--pre-roll",
                  "1",
                  "--on-event",
                  "ntfy:" + ntfy.url("/yard-alerts"),
                  "--on-event",
                  "telegram:-100123",
                  "--telegram-token-file",
                  token_file,
                  "--telegram-api",
                  telegram_api.substr(0, telegram_api.size()),
                  "--on-event-ca",
                  trusted.root(),
                  "--on-event",
                  untrusted.url("/hook"),
                  "--on-event",
                  json.url("/hook"),
                  "--alert-gap",
                  "60"},
                 {}, true);
  // Motion in frames 60 to 89 and 150 to 179: two events.
  play(
      [](int i) {
        return i < 120 ? moving_square_scene(i, 60, 90) : moving_square_scene(i, 150, 180);
      },
      240);
  ASSERT_TRUE(eventually([&] { return json.requests().size() >= 4; }, 10s))
      << hub.process().errors();
  const auto json_requests = json.requests();
  EXPECT_EQ(
      std::count_if(json_requests.begin(), json_requests.end(),
                    [](const auto& r) { return r.body.rfind("{\"type\":\"start\"", 0) == 0; }),
      2);

  ASSERT_TRUE(
      eventually([&] { return !ntfy.requests().empty() && !telegram.requests().empty(); }, 5s))
      << hub.process().errors();
  const auto ntfy_requests = ntfy.requests();
  ASSERT_EQ(ntfy_requests.size(), 1u) << "--alert-gap let a second alert through";
  const std::string put = ntfy_requests[0];
  EXPECT_EQ(json_field(put, "method"), "PUT");
  EXPECT_EQ(json_field(put, "path"), "/yard-alerts");
  EXPECT_EQ(json_field(put, "Title"), "Motion: 127.0.0.2") << put;
  EXPECT_EQ(json_field(put, "Content-Type"), "image/jpeg") << put;
  EXPECT_EQ(json_field(put, "Filename").find(':'), std::string::npos) << put;
  const std::string picture = from_base64(json_field(put, "body"));
  const cv::Mat decoded =
      cv::imdecode(std::vector<std::uint8_t>(picture.begin(), picture.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(decoded.size(), cv::Size(160, 120)) << "the alert's body is no JPEG of the camera";

  const auto telegram_requests = telegram.requests();
  ASSERT_EQ(telegram_requests.size(), 1u);
  const std::string sent = telegram_requests[0];
  EXPECT_EQ(json_field(sent, "method"), "POST");
  EXPECT_EQ(json_field(sent, "path"), "/bot123456:secret-KEY_of-the-bot/sendPhoto");
  const std::string form = from_base64(json_field(sent, "body"));
  EXPECT_NE(form.find("name=\"chat_id\"\r\n\r\n-100123\r\n"), std::string::npos);
  EXPECT_NE(form.find("name=\"photo\"; filename=\""), std::string::npos);
  EXPECT_NE(form.find("Content-Type: image/jpeg\r\n\r\n\xff\xd8"), std::string::npos);

  EXPECT_TRUE(untrusted.requests().empty());
  const std::string errors = hub.process().errors();
  EXPECT_NE(errors.find("--on-event " + untrusted.url("/hook") +
                        ": the receiver's certificate is not trusted"),
            std::string::npos)
      << errors;
  hub.process().stop(10s);
  EXPECT_EQ((hub.process().output() + hub.process().errors()).find("secret-KEY"),
            std::string::npos);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// --on-event: the answering receiver gets one event's start and end, each as /events.json has
// it, on time, while one receiver stalls, one redirects and one refuses connections: those three
// cost the first nothing, nor the live MJPEG client, and each is said once.
TEST(HubEvents, WebhooksGetEachEventsStartAndEndAndAStalledOrDeadReceiverHoldsUpNothing) {
  HookReceiver stalled;
  HookReceiver answering("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  HookReceiver redirecting("HTTP/1.1 302 Found\r\nLocation: " + answering.url("/moved") +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string refused = "http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/";
  const std::string wanted = answering.url("/hooks/motion?from=hub");
  // The stalled receiver first: POSTs that waited for one another would reach the last late.
  HubProcess hub(
      FRAME_HUB_PATH,
      {"--motion-hold", "1", "--pre-roll", "1", "--on-event", stalled.url("/"), "--on-event",
       refused, "--on-event", redirecting.url("/hook"), "--on-event", wanted},
      {}, true);
  const std::uint16_t port = hub.http_port();
  // 2 s still, the square for 2 s (frames 60 to 119), then still for 2 s, while an MJPEG client
  // watches.
  std::vector<SystemTime> sent;
  std::thread camera(
      [&sent] { sent = play([](int i) { return moving_square_scene(i, 60, 120); }, 180); });
  ASSERT_TRUE(eventually(
      [&] { return http_get(port, "/camera/127.0.0.2/snapshot.jpg").status == 200; }, 5s));
  TcpClient watcher(port);
  watcher.send("GET /camera/127.0.0.2/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  MultipartReader reader;
  std::chrono::steady_clock::duration longest_pause{};
  auto last_part = std::chrono::steady_clock::now();
  const auto watch_end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < watch_end) {
    if (const auto bytes = watcher.receive(50ms)) reader.feed(*bytes);
    if (!reader.take().empty()) {
      const auto now = std::chrono::steady_clock::now();
      longest_pause = std::max(longest_pause, now - last_part);
      last_part = now;
    }
  }
  camera.join();
  EXPECT_GT(reader.parts_seen(), 100u);
  const double pause_ms = std::chrono::duration<double, std::milli>(longest_pause).count();
  // A part every 33 ms; a POST that held up the camera's frames would hold them up for seconds.
  EXPECT_LT(pause_ms, 1000) << "a live client paused while the hooks were sent";

  ASSERT_TRUE(eventually([&] { return answering.requests().size() >= 2; }, 10s))
      << hub.process().errors();
  const auto requests = answering.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.head.rfind("POST /hooks/motion?from=hub HTTP/1.1\r\n", 0), 0u)
        << request.head;
    EXPECT_NE(request.head.find("Content-Type: application/json"), std::string::npos)
        << request.head;
    EXPECT_NE(request.head.find("Host: 127.0.0.1:"), std::string::npos) << request.head;
  }
  // The end: as /events.json lists the event, its thumbnail and its clip served already.
  const std::string listed = http_get(port, "/events.json").body;
  const auto events = events_of(listed);
  ASSERT_EQ(events.size(), 1u) << listed;
  const std::string event = listed.substr(11, listed.size() - 13);
  EXPECT_EQ(requests[1].body, "{\"type\":\"end\"," + event.substr(1));
  EXPECT_FALSE(events[0].clip.empty()) << listed;
  // The start: the same event as it stood, still running, with neither thumbnail nor clip yet.
  const std::string opening = "{\"type\":\"start\",\"id\":" + std::to_string(events[0].id) +
                              ",\"camera\":\"127.0.0.2\",\"start\":\"" +
                              hub::iso_time(events[0].start, true) + "\",\"end\":null,\"peak\":";
  const std::string closing = ",\"thumbnail\":null,\"clip\":null,\"zones\":[]}";
  EXPECT_EQ(requests[0].body.rfind(opening, 0), 0u) << requests[0].body;
  ASSERT_GT(requests[0].body.size(), opening.size() + closing.size());
  EXPECT_EQ(requests[0].body.substr(requests[0].body.size() - closing.size()), closing)
      << requests[0].body;
  // On time: the start within a moment of the third frame of motion, the end within a moment of
  // its clip (the hold after the last motion frame, and the muxing).
  const auto late_ms = [](std::chrono::steady_clock::time_point arrived, SystemTime due) {
    return std::chrono::duration<double, std::milli>(arrived - hub::steady_time_of(due)).count();
  };
  EXPECT_LT(late_ms(requests[0].at, sent[62]), 1000);
  EXPECT_LT(late_ms(requests[1].at, *events[0].end), 2000);

  // The stalled receiver got the start, then, once it had timed out, the end: each cut after
  // EventHooks' deadline, said once.
  ASSERT_TRUE(eventually([&] { return stalled.closed_by_hub() >= 2; }, 15s))
      << stalled.accepted() << " connections";
  EXPECT_EQ(stalled.accepted(), 2);
  std::string errors = hub.process().errors();
  EXPECT_EQ(count_of(errors, "--on-event " + stalled.url("/") + ": no answer within 3 s"), 1u)
      << errors;
  EXPECT_EQ(count_of(errors, "--on-event " + refused + ": connection refused"), 1u) << errors;
  EXPECT_EQ(count_of(errors, "--on-event " + redirecting.url("/hook") + ": answered 302"), 1u)
      << errors;
  EXPECT_EQ(redirecting.requests().size(), 2u);
  // Nobody followed the redirect.
  EXPECT_EQ(answering.requests().size(), 2u);
  EXPECT_EQ(count_of(errors, "frame-hub: webhooks: warning: --on-event"), 3u) << errors;
}

// The packets of a file's video as ffprobe reads them: each one's size, and whether it is a key
// frame; and what ffprobe said of the file on standard error.
struct Packets {
  std::vector<std::pair<int, bool>> packets;
  std::string errors;
};

Packets packets_of(const std::string& file) {
  const CommandResult result =
      ffprobe(file, "packet=size,flags", "csv=p=0", {"-select_streams", "v:0"}, 20s);
  Packets p;
  p.errors = result.err;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    p.packets.emplace_back(std::stoi(line.substr(0, comma)), line[comma + 1] == 'K');
  }
  return p;
}

// A recording hub encodes each frame once: an event's clip is a run of the very samples that the
// recording holds (the same sizes in the same order), from a key frame, and every segment starts
// with a key frame of its own.
// Zones and masks from the configuration file: on the yard, a square moves along the road (a
// zone) while another moves inside a mask: one event, in the road alone, so said in
// /events.json and to the webhook; the door raises events for its step only, and a square that
// passes below it raises none.
TEST(HubEvents, AMaskedSquareIsNoMotionAndAnEventNamesItsZonesAndAZonesOnlyCameraIgnoresTheRest) {
  HookReceiver receiver("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  TempFolder folder("hub-zones");
  const std::string config = folder.file("frame-hub.yml");
  std::ofstream(config) << "motion-hold: 0.5\n"
                           "pre-roll: 0\n"
                           "on-event: ["
                        << receiver.url("/hook")
                        << "]\n"
                           "cameras:\n"
                           "  127.0.0.2:\n"
                           "    name: yard\n"
                           "    masks:\n"
                           "      - [[0, 85], [160, 85], [160, 115], [0, 115]]\n"
                           "    zones:\n"
                           "      sky: [[0, 0], [160, 0], [160, 30], [0, 30]]\n"
                           "      road: [[0, 40], [160, 40], [160, 80], [0, 80]]\n"
                           "  127.0.0.3:\n"
                           "    name: door\n"
                           "    zones-only: true\n"
                           "    zones:\n"
                           "      step: [[0, 0], [160, 0], [160, 30], [0, 30]]\n";
  HubProcess hub(FRAME_HUB_PATH, {"--config", config}, {}, true);
  const std::uint16_t port = hub.http_port();
  std::thread door([] { play([](int i) { return moving_square_scene(i, 30, 75); }, 105, kHost3); });
  play([](int i) { return moving_squares_scene(i, 30, 75, {50, 90}); }, 105);
  door.join();
  std::vector<ListedEvent> events;
  ASSERT_TRUE(eventually(
      [&] {
        events = events_of(http_get(port, "/events.json").body);
        return !events.empty() && events[0].end;
      },
      5s))
      << hub.process().output();
  // A moment for an event of the door's that should not be.
  std::this_thread::sleep_for(500ms);
  events = events_of(http_get(port, "/events.json").body);
  ASSERT_EQ(events.size(), 1u) << hub.process().output();
  EXPECT_EQ(events[0].camera, "yard");
  EXPECT_EQ(events[0].zones, "\"road\"");
  ASSERT_TRUE(eventually([&] { return receiver.requests().size() >= 2; }, 10s))
      << hub.process().errors();
  for (const auto& request : receiver.requests())
    EXPECT_NE(request.body.find(",\"zones\":[\"road\"]}"), std::string::npos) << request.body;
}

TEST(HubEvents, AnEventsClipIsARunOfTheRecordingsOwnSamplesAndEverySegmentStartsWithAKeyFrame) {
  TempFolder folder("hub-events");
  const std::string dir = folder.file("recordings");
  HubProcess hub(FRAME_HUB_PATH, {"--record", dir, "--segment-seconds", "2", "--motion-hold", "1",
                                  "--pre-roll", "1"});
  const std::uint16_t port = hub.http_port();
  // 1.5 s still, the square for 1.5 s, then still for 2 s: over two segment boundaries at least.
  play([](int i) { return moving_square_scene(i, 45, 90); }, 150);
  std::string listed;
  ASSERT_TRUE(eventually(
      [&] {
        listed = http_get(port, "/events.json").body;
        const auto events = events_of(listed);
        return events.size() == 1 && !events[0].clip.empty();
      },
      5s))
      << listed;
  const std::string clip_file = folder.file("clip.mp4");
  std::ofstream(clip_file, std::ios::binary) << http_get(port, events_of(listed)[0].clip).body;
  hub.process().stop(10s);  // completes the segments

  std::vector<std::string> segments;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.path().extension() == ".mp4") segments.push_back(entry.path().string());
  std::sort(segments.begin(), segments.end());
  ASSERT_GE(segments.size(), 3u);
  std::vector<int> recorded;
  for (const std::string& segment : segments) {
    const Packets p = packets_of(segment);
    EXPECT_EQ(p.errors, "") << segment;
    ASSERT_FALSE(p.packets.empty()) << segment;
    EXPECT_TRUE(p.packets.front().second) << segment << " starts without a key frame";
    for (const auto& [size, key] : p.packets) recorded.push_back(size);
  }
  const Packets clip = packets_of(clip_file);
  EXPECT_EQ(clip.errors, "");
  // The pre-roll, the event (1.5 s and its hold of 1 s): about 100 frames.
  ASSERT_GE(clip.packets.size(), 80u);
  EXPECT_TRUE(clip.packets.front().second);
  std::vector<int> sizes;
  for (const auto& [size, key] : clip.packets) sizes.push_back(size);
  EXPECT_NE(std::search(recorded.begin(), recorded.end(), sizes.begin(), sizes.end()),
            recorded.end())
      << "the clip's " << sizes.size() << " samples are no run of the recording's "
      << recorded.size();
}

}  // namespace
