// frame-hub's heavy answers against a day of recordings that the test makes (one real segment of
// the hub's own recorder, copied to start every minute of a day): downloads past the hub's bounds
// refused at once while the live streams, snapshots, recording and a motion event go on and the
// hub's memory stays flat; a clip streamed whole as it was recorded; a reader that stalls cut and
// its place freed; SIGTERM with abandoned time-lapses ending the hub within seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "hub/answer/heavy_work.h"
#include "hub/record/recorder.h"
#include "hub/record/segment_index.h"
#include "hub/record/segment_name.h"
#include "hub/video/camera_encoders.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/hub_client.h"
#include "support/scenes.h"
#include "support/set_clock.h"
#include "support/temp_folder.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace fs = std::filesystem;
using hub::WallClock;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kCamera2 = 0x7f000002;  // live, and the day's recordings are its
constexpr std::uint32_t kCamera3 = 0x7f000003;  // live, a square moving on: a motion event
const std::string kRecorded = "127.0.0.2";
// The downloading clients' addresses: 127.0.1.1 and on.
constexpr std::uint32_t kClients = 0x7f000101;
constexpr int kSegmentFrames = 90;            // 3 s at 30 fps
constexpr std::size_t kHeadLimit = 8 * 1024;  // the most an answer's head takes

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The video frames ffprobe decodes of `file`, and what it says of errors.
struct Decoded {
  long frames = -1;
  std::string errors;
};
Decoded decode(const std::string& file) {
  const CommandResult result = ffprobe(file, "stream=nb_read_frames", "csv=p=0",
                                       {"-count_frames", "-select_streams", "v:0"});
  Decoded decoded;
  decoded.errors = result.err;
  if (!result.out.empty() && std::isdigit(static_cast<unsigned char>(result.out[0])))
    decoded.frames = std::stol(result.out);
  return decoded;
}

// A day of camera 127.0.0.2's recordings in `dir`, its last segment starting before `end`: 3 s of
// noise at 30 fps (about 2 MB, as large as a busy picture's recording) recorded by the hub's own
// recorder, linked to start every minute. The links share one file's time, that of the first
// segment's end, so the others end where they start: a clip reads a segment by its start.
struct Day {
  WallClock::time_point first;  // the first segment's start, on the minute
  long seed_frames = 0;
  std::uintmax_t seed_bytes = 0;
};
Day make_day(const std::string& dir, WallClock::time_point end) {
  TempFolder seed_folder("hub-heavy-seed");
  hub::SegmentIndex index(seed_folder.path());
  {
    hub::CameraEncoders encoders;
    // Mid-hour, so that the seed's 3 s are one segment.
    const SetClock set("2026-12-16T04:30:00Z");
    hub::Recorder recorder(index, encoders, 3600s, {}, set.clock);
    cv::RNG random(7);
    const auto base = set.start - 30s;
    for (int i = 0; i < kSegmentFrames; ++i) {
      auto frame = std::make_shared<hub::CameraFrame>();
      frame->camera_id = kRecorded;
      frame->number = static_cast<std::uint64_t>(i + 1);
      frame->completed = base + std::chrono::microseconds(33333 * i);
      cv::Mat picture(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC3);
      random.fill(picture, cv::RNG::UNIFORM, 0, 256);
      frame->set_picture(picture);
      encoders.publish(frame);
      const auto taken = static_cast<std::uint64_t>(i + 1);
      eventually([&] { return recorder.recorded() + recorder.dropped() >= taken; }, 10s);
    }
  }
  const std::string seed = index.file(index.oldest_first().front().path);
  Day day;
  day.seed_frames = decode(seed).frames;
  day.seed_bytes = fs::file_size(seed);
  day.first = std::chrono::floor<std::chrono::minutes>(end - 24h);
  const std::string first = dir + "/" + hub::segment_path(kRecorded, day.first);
  fs::create_directories(fs::path(first).parent_path());
  fs::copy_file(seed, first);
  const std::time_t written = WallClock::to_time_t(day.first + 3s);
  const timespec times[2] = {{written, 0}, {written, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, first.c_str(), times, 0), 0) << std::strerror(errno);
  for (auto start = day.first + 1min; start < end; start += 1min) {
    const std::string file = dir + "/" + hub::segment_path(kRecorded, start);
    fs::create_directories(fs::path(file).parent_path());
    fs::create_hard_link(first, file);
  }
  return day;
}

std::string clip_path(const std::string& kind, WallClock::time_point from,
                      WallClock::time_point to) {
  return "/camera/" + kRecorded + "/" + kind + ".mp4?from=" + hub::iso_time(from) +
         "&to=" + hub::iso_time(to);
}

// Camera 127.0.0.3: a square that moves on at 30 fps, on a thread of its own.
class MovingCamera {
 public:
  MovingCamera()
      : thread_([this] {
          LoopbackSender sender({kCamera3, 0});
          auto due = Steady::now();
          for (int i = 0; !stop_; ++i) {
            sender.send_all(slices(moving_square_scene(i, 0, 1 << 30)));
            ++sent_;
            due += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(due);
          }
        }) {}
  ~MovingCamera() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t frames_sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// An MJPEG client of a camera on a thread of its own: the longest wait between two of its parts
// since the last restart_timing().
class MjpegWatch {
 public:
  MjpegWatch(std::uint16_t port, const std::string& camera)
      : thread_([this, port, camera] {
          TcpClient client(port);
          client.send("GET /camera/" + camera + "/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
          MultipartReader reader;
          std::string head;
          while (!stop_) {
            const auto bytes = client.receive(50ms);
            if (!bytes) return;
            if (head.find("\r\n\r\n") == std::string::npos) {
              head += *bytes;
              const auto end = head.find("\r\n\r\n");
              if (end != std::string::npos) reader.feed(head.substr(end + 4));
            } else {
              reader.feed(*bytes);
            }
            if (reader.take().empty()) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = Steady::now();
            if (last_) longest_ = std::max(longest_, now - *last_);
            last_ = now;
            ++parts_;
          }
        }) {}
  ~MjpegWatch() {
    stop_ = true;
    thread_.join();
  }
  void restart_timing() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_.reset();
    longest_ = {};
  }
  double longest_wait() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A wait still going counts too.
    const auto waiting = last_ ? Steady::now() - *last_ : Steady::duration{};
    return std::chrono::duration<double>(std::max(longest_, waiting)).count();
  }
  std::uint64_t parts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parts_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<Steady::time_point> last_;
  Steady::duration longest_{};
  std::uint64_t parts_ = 0;
  std::thread thread_;
};

// What one downloading client met: its answer's status and Retry-After, how long its head took,
// and the body's bytes it read.
struct Fetched {
  int status = 0;
  std::string retry_after;
  double head_seconds = 0;
  std::size_t body_bytes = 0;
};

// GETs `path` from `from`; on 200 reads the body slowly (16 KiB every 50 ms) for `hold`, then
// closes: a client that gives up part-way.
Fetched fetch_and_give_up(std::uint16_t port, std::uint32_t from, const std::string& path,
                          std::chrono::milliseconds hold) {
  TcpClient client(port, 0, from);
  const auto start = Steady::now();
  client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string all;
  while (all.find("\r\n\r\n") == std::string::npos && seconds_since(start) < 20) {
    const auto bytes = client.receive(100ms);
    if (!bytes) break;
    all += *bytes;
  }
  Fetched fetched;
  fetched.head_seconds = seconds_since(start);
  HttpResponse response;
  response.head = all.substr(0, all.find("\r\n\r\n"));
  std::smatch match;
  if (std::regex_search(response.head, match, std::regex("^HTTP/1\\.1 ([0-9]{3})")))
    fetched.status = std::stoi(match[1]);
  fetched.retry_after = response.field("Retry-After");
  if (fetched.status != 200) return fetched;
  const auto until = Steady::now() + hold;
  while (Steady::now() < until) {
    const auto bytes = client.receive(50ms, 16 * 1024);
    if (!bytes) break;
    fetched.body_bytes += bytes->size();
    std::this_thread::sleep_for(50ms);
  }
  return fetched;
}

// The segments under `dir` of the hub's naming that started at or after `since`, with their
// frames.
std::map<std::string, Decoded> segments_since(const std::string& dir, WallClock::time_point since) {
  std::map<std::string, Decoded> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string path = fs::relative(entry.path(), dir).string();
    const auto name = hub::parse_segment_path(path);
    if (entry.is_regular_file() && name && name->start >= since)
      found[path] = decode(entry.path().string());
  }
  return found;
}

// The first number after `text` in `output`; -1 when it is not there.
long number_after(const std::string& output, const std::string& text) {
  const auto at = output.find(text);
  if (at == std::string::npos) return -1;
  return std::stol(output.substr(at + text.size()));
}

// Sends SIGTERM to the hub and waits for its end: its status, and how long it took.
std::pair<std::optional<int>, double> terminate(HubProcess& hub) {
  const auto start = Steady::now();
  ::kill(hub.process().pid(), SIGTERM);
  const auto status = hub.process().wait_exit(30s);
  return {status, seconds_since(start)};
}

TEST(HubHeavy, DownloadsPastTheBoundsAreRefusedAtOnceAndTheLiveWorkGoesOn) {
  TempFolder folder("hub-heavy");
  const std::string dir = folder.file("recordings");
  const Day day = make_day(dir, WallClock::now() - 1h);
  ASSERT_EQ(day.seed_frames, kSegmentFrames);
  std::printf("[ figures  ] a day of 1440 segments of %ju bytes each\n", day.seed_bytes);
  HubProcess hub(FRAME_HUB_PATH, {"--record", dir, "--segment-seconds", "5"}, {}, true);
  const std::uint16_t port = hub.http_port();
  const auto live_since = WallClock::now() - 1s;
  std::optional<FrameStreamer> camera2;
  camera2.emplace(net::Endpoint{kCamera2, 0}, numbered_frame(2), 30);
  MovingCamera camera3;
  ASSERT_TRUE(eventually(
      [&] { return http_get(port, "/camera/127.0.0.3/snapshot.jpg").status == 200; }, 20s));
  MjpegWatch mjpeg(port, "127.0.0.3");
  // The square's motion event runs.
  const auto event_running = [&] {
    const std::string events = http_get(port, "/events.json?camera=127.0.0.3").body;
    return events.find("\"end\":null") != std::string::npos;
  };
  ASSERT_TRUE(eventually(event_running, 10s)) << http_get(port, "/events.json").body;
  ASSERT_TRUE(eventually([&] { return mjpeg.parts() > 30; }, 10s));
  // A first clip, so that the figure below is the hub's own with GStreamer's clips loaded.
  ASSERT_EQ(http_get(port, clip_path("clip", day.first, day.first + 1h)).status, 200);
  const long peak_before = hub.peak_kb();

  // 40 clips of an hour and 20 time-lapses of a day at once, from ten addresses.
  constexpr int kAddresses = 10;
  std::vector<Fetched> fetched(60);
  std::vector<std::uint32_t> sources(60);
  std::vector<std::thread> clients;
  mjpeg.restart_timing();
  const auto burst = Steady::now();
  for (int i = 0; i < 60; ++i) {
    sources[static_cast<std::size_t>(i)] = kClients + static_cast<std::uint32_t>(i % kAddresses);
    const std::string path =
        i < 40 ? clip_path("clip", day.first + i * 30min, day.first + i * 30min + 1h)
               : clip_path("timelapse", day.first, day.first + 24h);
    clients.emplace_back([&, i, path] {
      fetched[static_cast<std::size_t>(i)] =
          fetch_and_give_up(port, sources[static_cast<std::size_t>(i)], path, 3s);
    });
  }
  // Snapshots of the other camera meanwhile.
  double slowest_snapshot = 0;
  while (seconds_since(burst) < 3.5) {
    const auto asked = Steady::now();
    EXPECT_EQ(http_get(port, "/camera/127.0.0.2/snapshot.jpg").status, 200);
    slowest_snapshot = std::max(slowest_snapshot, seconds_since(asked));
    std::this_thread::sleep_for(200ms);
  }
  for (std::thread& client : clients) client.join();
  const double longest_mjpeg_wait = mjpeg.longest_wait();

  std::map<std::uint32_t, int> served_by_address;
  int served = 0;
  double slowest_refusal = 0;
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    const Fetched& f = fetched[i];
    EXPECT_TRUE(f.status == 200 || f.status == 503) << "request " << i << ": " << f.status;
    if (f.status == 200) {
      ++served;
      ++served_by_address[sources[i]];
      EXPECT_GT(f.body_bytes, 0u) << "request " << i;
    } else {
      EXPECT_EQ(f.retry_after, std::to_string(hub::HeavyWork::kRetryAfter.count()));
      slowest_refusal = std::max(slowest_refusal, f.head_seconds);
    }
  }
  // The clients read slowly and hold their downloads: the bound in all is reached, never passed.
  EXPECT_EQ(served, hub::HeavyWork::kDownloads);
  for (const auto& [address, count] : served_by_address)
    EXPECT_LE(count, hub::HeavyWork::kDownloadsPerAddress) << address;
  EXPECT_LT(slowest_refusal, 1.0);
  EXPECT_LT(slowest_snapshot, 1.0);
  EXPECT_LT(longest_mjpeg_wait, 0.5);
  EXPECT_TRUE(event_running()) << http_get(port, "/events.json").body;
  // The clients gave up: their jobs end and free their places for the next.
  const auto freed = Steady::now();
  EXPECT_TRUE(eventually(
      [&] { return http_get(port, clip_path("clip", day.first, day.first + 10min)).status == 200; },
      5s));
  const double freed_after = seconds_since(freed);
  const long peak_after = hub.peak_kb();
  std::printf(
      "[ figures  ] %d of 60 downloads served; slowest refusal %.3f s, slowest snapshot %.3f s, "
      "longest MJPEG wait %.3f s; a place free again %.2f s after the clients gave up; peak "
      "memory %ld kB before, %ld kB after (+%ld kB)\n",
      served, slowest_refusal, slowest_snapshot, longest_mjpeg_wait, freed_after, peak_before,
      peak_after, peak_after - peak_before);
#ifndef FRAME_VIEWER_SANITIZED
  EXPECT_LT(peak_after - peak_before, 100 * 1024);
#endif

  // Every frame the cameras sent is in their segments, and the hub says what is not.
  const auto sent2 = camera2->frames_sent();
  camera2.reset();
  camera3.stop();
  const auto sent3 = camera3.frames_sent();
  const std::uint64_t sent = sent2 + sent3;
  std::this_thread::sleep_for(500ms);
  const auto [status, took] = terminate(hub);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 10.0);
  long recorded = 0;
  for (const auto& [path, decoded] : segments_since(dir, live_since)) {
    EXPECT_EQ(decoded.errors, "") << path;
    recorded += decoded.frames;
  }
  const long not_recorded = number_after(hub.process().output(), "failing): ");
  const long missing = static_cast<long>(sent) - recorded;
  std::printf("[ figures  ] frames sent %llu, recorded %ld, the hub's frames not recorded: %ld\n",
              static_cast<unsigned long long>(sent), recorded, not_recorded);
  // A frame or two may still be on its way as the cameras stop; a machine busy with other tests
  // may cost a few more as the first segments start (counted), never the seconds that downloads
  // on the live workers cost (3007 of 3091 frames on two cores).
  EXPECT_LE(missing, 4 + static_cast<long>(sent) / 20)
      << "sent " << sent << ", recorded " << recorded;
  EXPECT_LE(missing, not_recorded + 4) << "the hub says " << not_recorded << " not recorded";
}

// An answer as it came, its body not dechunked; `closed`: the hub closed the connection.
struct RawAnswer {
  HttpResponse response;
  bool closed = false;
};
RawAnswer raw_answer(std::uint16_t port, const std::string& request, int receive_buffer = 0,
                     std::uint32_t from = 0) {
  TcpClient client(port, receive_buffer, from);
  client.send(request);
  RawAnswer answer;
  const std::string all = client.receive_all(20s, &answer.closed);
  const auto end_of_head = all.find("\r\n\r\n");
  answer.response.head = all.substr(0, end_of_head);
  if (end_of_head != std::string::npos) answer.response.body = all.substr(end_of_head + 4);
  std::smatch match;
  if (std::regex_search(answer.response.head, match, std::regex("^HTTP/1\\.1 ([0-9]{3})")))
    answer.response.status = std::stoi(match[1]);
  return answer;
}

// Frames ffprobe decodes of `bytes`, written to `file`.
Decoded decode_bytes(const std::string& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
  return decode(file);
}

TEST(HubHeavy, AClipIsStreamedWholeAsRecordedAndSegmentsKeepTheirRanges) {
  TempFolder folder("hub-heavy");
  const std::string dir = folder.file("recordings");
  const Day day = make_day(dir, WallClock::now() - 1h);
  HubProcess hub(FRAME_HUB_PATH, {"--record", dir});
  const std::uint16_t port = hub.http_port();
  // Three segments, from the start of the first.
  const auto from = day.first + 1h;
  const std::string clip = clip_path("clip", from, from + 3min);
  const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const RawAnswer chunked = raw_answer(port, "GET " + clip + host + "\r\n");
  ASSERT_EQ(chunked.response.status, 200) << chunked.response.head;
  EXPECT_TRUE(chunked.closed);
  EXPECT_EQ(chunked.response.field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.response.field("Content-Length"), "");
  bool whole = false;
  const std::string body = dechunked(chunked.response.body, &whole);
  EXPECT_TRUE(whole) << "the last chunk did not come";
  const Decoded decoded = decode_bytes(folder.file("clip.mp4"), body);
  EXPECT_EQ(decoded.errors, "");
  EXPECT_EQ(decoded.frames, 3 * kSegmentFrames);
  // An HTTP/1.0 client gets it to the connection's end.
  const RawAnswer old = raw_answer(port, "GET " + clip + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(old.response.status, 200);
  EXPECT_EQ(old.response.field("Transfer-Encoding"), "");
  EXPECT_EQ(decode_bytes(folder.file("clip10.mp4"), old.response.body).frames, 3 * kSegmentFrames);
  const RawAnswer head = raw_answer(port, "HEAD " + clip + host + "\r\n");
  EXPECT_EQ(head.response.status, 200);
  EXPECT_EQ(head.response.field("Content-Type"), "video/mp4");
  EXPECT_EQ(head.response.body, "");
  EXPECT_EQ(http_get(port, clip_path("clip", WallClock::now() - 30min, WallClock::now())).status,
            404);

  // A segment in pieces: whole, a range of it, its head.
  const std::string segment = hub::segment_path(kRecorded, from);
  std::ifstream in(dir + "/" + segment, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string size = std::to_string(bytes.size());
  const HttpResponse whole_file = http_get(port, "/recordings/" + segment);
  EXPECT_EQ(whole_file.status, 200);
  EXPECT_EQ(whole_file.field("Content-Length"), size);
  EXPECT_EQ(whole_file.field("Accept-Ranges"), "bytes");
  EXPECT_TRUE(whole_file.body == bytes) << whole_file.body.size() << " of " << size << " bytes";
  const HttpResponse part =
      http_get(port, "/recordings/" + segment, "Range: bytes=300000-300099\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.field("Content-Range"), "bytes 300000-300099/" + size);
  EXPECT_EQ(part.field("Content-Length"), "100");
  EXPECT_EQ(part.body, bytes.substr(300000, 100));
  const RawAnswer segment_head = raw_answer(port, "HEAD /recordings/" + segment + host + "\r\n");
  EXPECT_EQ(segment_head.response.status, 200);
  EXPECT_EQ(segment_head.response.field("Content-Length"), size);
  EXPECT_EQ(segment_head.response.body, "");
  EXPECT_EQ(http_get(port, "/recordings/" + segment, "Range: bytes=" + size + "-\r\n").status, 416);
}

TEST(HubHeavy, AReaderThatStopsIsCutAndItsPlaceFreedAndAFailureCutsTheAnswerShort) {
  TempFolder folder("hub-heavy");
  const std::string dir = folder.file("recordings");
  const Day day = make_day(dir, WallClock::now() - 1h);
  // A large file of the hub's naming, to be shortened while it is sent.
  const std::string shrinking = "big/2026-01-01/00-00-00.mp4";
  fs::create_directories(dir + "/big/2026-01-01");
  std::ofstream(dir + "/" + shrinking, std::ios::binary) << std::string(8 << 20, 'x');
  HubProcess hub(FRAME_HUB_PATH, {"--record", dir}, {}, true);
  const std::uint16_t port = hub.http_port();
  const std::string clip = clip_path("clip", day.first, day.first + 1h);
  const std::string request = "GET " + clip + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Two clients of one address that read nothing, with small buffers: the hub's writes stall.
  std::vector<std::unique_ptr<TcpClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<TcpClient>(port, 4096, kClients));
    stalled.back()->send(request);
  }
  const auto status_of_head = [&] {
    return raw_answer(port, "HEAD " + clip + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0, kClients)
        .response.status;
  };
  // Their address has no place left...
  EXPECT_TRUE(eventually([&] { return status_of_head() == 503; }, 3s));
  // ... until the hub cuts them (no byte taken for 5 s) and their jobs end: one place free...
  const auto stall = Steady::now();
  EXPECT_TRUE(eventually([&] { return status_of_head() == 200; }, 20s));
  const double cut_after = seconds_since(stall);
  // ... and the other: a third download of the address holds one, and a HEAD still finds one.
  TcpClient third(port, 4096, kClients);
  third.send(request);
  EXPECT_TRUE(eventually([&] { return status_of_head() == 200; }, 5s));
  std::printf("[ figures  ] the stalled readers' places free again %.1f s after they stalled\n",
              cut_after);
  EXPECT_LT(cut_after, 15.0);
  for (auto& client : stalled) {
    bool closed = false;
    const std::string got = client->receive_all(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), 10u << 20) << "the clip came whole";
  }

  // A failure after the head: the answer is cut short, and the hub says so.
  TcpClient reader(port, 4096);
  reader.send("GET /recordings/" + shrinking + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string head;
  while (head.size() < kHeadLimit && head.find("\r\n\r\n") == std::string::npos) {
    const auto bytes = reader.receive(5s, 1);
    if (!bytes || bytes->empty()) break;
    head += *bytes;
  }
  ASSERT_NE(head.find("Content-Length: " + std::to_string(8 << 20)), std::string::npos) << head;
  fs::resize_file(dir + "/" + shrinking, 2 << 20);
  bool closed = false;
  const std::string rest = reader.receive_all(10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(head.size() + rest.size(), std::size_t{8 << 20});
  EXPECT_TRUE(eventually(
      [&] {
        return hub.process().errors().find("/recordings/" + shrinking +
                                           " is cut short: the recording became shorter while it "
                                           "was sent") != std::string::npos;
      },
      2s))
      << hub.process().errors();
}

TEST(HubHeavy, SigtermWithAbandonedTimeLapsesEndsTheHubWithinSecondsItsSegmentsWhole) {
  TempFolder folder("hub-heavy");
  const std::string dir = folder.file("recordings");
  const Day day = make_day(dir, WallClock::now() - 1h);
  HubProcess hub(FRAME_HUB_PATH, {"--record", dir, "--segment-seconds", "60"});
  const std::uint16_t port = hub.http_port();
  const auto live_since = WallClock::now() - 1s;
  FrameStreamer camera2({kCamera2, 0}, numbered_frame(2), 30);
  MovingCamera camera3;
  ASSERT_TRUE(eventually(
      [&] { return http_get(port, "/camera/127.0.0.3/snapshot.jpg").status == 200; }, 20s));
  ASSERT_TRUE(eventually(
      [&] {
        return http_get(port, "/events.json?camera=127.0.0.3").body.find("\"end\":null") !=
               std::string::npos;
      },
      10s));
  // 20 time-lapses of a day from ten addresses, whose clients read nothing more. At 10000 times
  // as fast they make a frame or two a minute of work: those running are reading the day.
  std::vector<std::unique_ptr<TcpClient>> abandoned;
  for (int i = 0; i < 20; ++i) {
    abandoned.push_back(
        std::make_unique<TcpClient>(port, 4096, kClients + static_cast<std::uint32_t>(i % 10)));
    abandoned.back()->send("GET " + clip_path("timelapse", day.first, day.first + 24h) +
                           "&speed=10000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::this_thread::sleep_for(1s);
  const auto [status, took] = terminate(hub);
  std::printf("[ figures  ] the hub ended %.2f s after SIGTERM\n", took);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 10.0);
  // The running event ended, and the running segments are whole.
  EXPECT_NE(hub.process().output().find("camera 127.0.0.3: motion from"), std::string::npos)
      << hub.process().output();
  // (A minute may have begun meanwhile: each camera's segments then end on it.)
  std::map<std::string, long> frames_by_camera;
  for (const auto& [path, decoded] : segments_since(dir, live_since)) {
    EXPECT_EQ(decoded.errors, "") << path;
    EXPECT_GT(decoded.frames, 0) << path;
    frames_by_camera[hub::parse_segment_path(path)->camera] += decoded.frames;
  }
  EXPECT_EQ(frames_by_camera.size(), 2u);
  for (const auto& [camera, frames] : frames_by_camera) EXPECT_GT(frames, 30) << camera;
}

}  // namespace
