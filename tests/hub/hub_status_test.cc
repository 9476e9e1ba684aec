// What frame-hub says of itself: cameras.json's fields and the one JSON quoting of every answer,
// /metrics' text form, and the real hub on loopback scraped as Prometheus does, checked by
// Prometheus' own promtool.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/json_text.h"
#include "hub/base/disk_space.h"
#include "hub/events/event_store.h"
#include "hub/status/cameras_json.h"
#include "hub/status/local_addresses.h"
#include "hub/status/metrics.h"
#include "hub/storage/retention.h"
#include "support/command.h"
#include "support/hub_client.h"
#include "support/scenes.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::uint32_t kHost2 = 0x7f000002;  // 127.0.0.2
// A wall-clock time cameras.json writes as 2019-12-20T00:00:00.000Z.
const capture::Time kWallStart = capture::Time{} + std::chrono::hours(24 * 365 * 50);

// What `promtool check metrics` says of `text`: empty when it accepts it.
std::string promtool_verdict(const std::string& text) {
  TempFolder folder("hub-metrics");
  const std::string path = folder.file("metrics.txt");
  std::ofstream(path) << text;
  const CommandResult check =
      run_command({"/bin/sh", "-c", "promtool check metrics < '" + path + "'"}, false, 20s);
  if (check.status == 0) return {};
  return "promtool status " + std::to_string(check.status) + ": " + check.out + check.err;
}

// The value of the sample `series` (name and labels as the page writes them); -1 when missing.
double sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + 1 + series.size() + 1));
}

TEST(HubMetricsText, PromtoolAcceptsThePageOfSeveralCamerasAndEveryForm) {
  hub::RegistryHealth health;
  hub::CameraHealth yard;
  yard.id = "yard";
  yard.frames = 1200;
  yard.broken = 3;
  yard.datagrams = 46800;
  yard.fps = 29.5;
  yard.live = true;
  hub::CameraHealth other = yard;
  other.id = "127.0.0.3";
  other.live = false;
  other.socket = 1;
  other.kernel_drops = 6;
  health.cameras = {yard, other};
  health.sockets = {{0, 46800, 0, 1, 1 << 24}, {1, 46800, 6, 1, 1 << 24}};
  health.evicted = 1;
  hub::HubMetrics metrics;
  metrics.add_bytes_sent("yard", "mjpeg", 1000);
  metrics.add_bytes_sent("yard", "mjpeg", 500);
  metrics.observe_encode("jpeg", 300us);
  metrics.observe_encode("jpeg", 2ms);
  metrics.observe_encode("jpeg", 1s);  // beyond the last bucket: +Inf only
  metrics.observe_encode("png", 4ms);
  metrics.count_event("yard");
  metrics.count_event("yard");
  metrics.storage_found({true, 123456789, 987654321, true, 4096});
  metrics.frames_not_recorded_from([] { return std::uint64_t{42}; });
  const std::string text = hub::metrics_text(health, {{"yard", {2, 1, 0}}}, metrics.snapshot());
  EXPECT_EQ(promtool_verdict(text), "") << text;
  EXPECT_EQ(sample(text, "frame_hub_camera_frames_total{camera=\"yard\"}"), 1200);
  EXPECT_EQ(sample(text, "frame_hub_camera_up{camera=\"127.0.0.3\"}"), 0);
  EXPECT_EQ(sample(text, "frame_hub_camera_kernel_drops_total{camera=\"yard\"}"), 0);
  EXPECT_EQ(sample(text, "frame_hub_camera_kernel_drops_total{camera=\"127.0.0.3\"}"), 6);
  EXPECT_EQ(sample(text, "frame_hub_camera_receive_socket{camera=\"127.0.0.3\"}"), 1);
  EXPECT_EQ(sample(text, "frame_hub_socket_kernel_drops_total{socket=\"1\"}"), 6);
  EXPECT_EQ(sample(text, "frame_hub_socket_receive_buffer_bytes{socket=\"0\"}"), 1 << 24);
  EXPECT_EQ(sample(text, "frame_hub_socket_cameras{socket=\"0\"}"), 1);
  EXPECT_EQ(sample(text, "frame_hub_camera_clients{camera=\"yard\",kind=\"mjpeg\"}"), 2);
  EXPECT_EQ(sample(text, "frame_hub_camera_clients{camera=\"127.0.0.3\",kind=\"live\"}"), 0);
  EXPECT_EQ(sample(text, "frame_hub_camera_sent_bytes_total{camera=\"yard\",kind=\"mjpeg\"}"),
            1500);
  // Buckets count every observation at or below their bound.
  EXPECT_EQ(sample(text, "frame_hub_encode_seconds_bucket{form=\"jpeg\",le=\"0.00025\"}"), 0);
  EXPECT_EQ(sample(text, "frame_hub_encode_seconds_bucket{form=\"jpeg\",le=\"0.0005\"}"), 1);
  EXPECT_EQ(sample(text, "frame_hub_encode_seconds_bucket{form=\"jpeg\",le=\"0.1\"}"), 2);
  EXPECT_EQ(sample(text, "frame_hub_encode_seconds_bucket{form=\"jpeg\",le=\"+Inf\"}"), 3);
  EXPECT_EQ(sample(text, "frame_hub_encode_seconds_count{form=\"png\"}"), 1);
  EXPECT_NEAR(sample(text, "frame_hub_encode_seconds_sum{form=\"jpeg\"}"), 1.0023, 1e-9);
  EXPECT_EQ(sample(text, "frame_hub_camera_events_total{camera=\"yard\"}"), 2);
  EXPECT_EQ(sample(text, "frame_hub_camera_events_total{camera=\"127.0.0.3\"}"), 0);
  EXPECT_EQ(sample(text, "frame_hub_recording_bytes"), 123456789);
  EXPECT_EQ(sample(text, "frame_hub_recording_free_bytes"), 987654321);
  EXPECT_EQ(sample(text, "frame_hub_events_bytes"), 4096);
  EXPECT_EQ(sample(text, "frame_hub_recording_frames_not_recorded_total"), 42);

  // A hub that records nothing and keeps its events in memory has none of the storage figures.
  metrics.storage_found({});
  metrics.frames_not_recorded_from({});
  const std::string unrecorded = hub::metrics_text(health, {}, metrics.snapshot());
  EXPECT_EQ(promtool_verdict(unrecorded), "") << unrecorded;
  for (const char* absent :
       {"frame_hub_recording_bytes", "frame_hub_recording_free_bytes", "frame_hub_events_bytes",
        "frame_hub_recording_frames_not_recorded_total"})
    EXPECT_EQ(unrecorded.find(absent), std::string::npos) << absent;

  metrics.forget("yard");
  EXPECT_EQ(metrics.snapshot().bytes_sent.count("yard"), 0u);
  EXPECT_EQ(metrics.snapshot().events.count("yard"), 0u);
}

TEST(HubMetricsText, LabelValuesEscapeWhatTheFormatReserves) {
  const struct {
    std::string value, written;
  } cases[] = {{"yard", "yard"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}};
  for (const auto& c : cases) EXPECT_EQ(hub::metrics_label_value(c.value), c.written);
}

TEST(HubMetrics, TheRealHubsCountersMoveAsFramesArriveAndPromtoolAcceptsThem) {
  HubProcess hub(FRAME_HUB_PATH, {"--auth", "watcher:secret"});
  const std::uint16_t port = hub.http_port();
  const std::string auth = "Authorization: Basic d2F0Y2hlcjpzZWNyZXQ=\r\n";  // watcher:secret
  // The same door as every other path: the password, then the hub's own host names.
  EXPECT_EQ(http_get(port, "/metrics").status, 401);
  EXPECT_EQ(raw_request(port, "GET /metrics HTTP/1.1\r\nHost: evil.example\r\n" + auth +
                                  "Connection: close\r\n\r\n")
                .status,
            421);

  FrameStreamer sender({kHost2, 0}, solid_frame(0x1234));
  HttpResponse first;
  ASSERT_TRUE(eventually(
      [&] {
        first = http_get(port, "/metrics", auth);
        return sample(first.body, "frame_hub_camera_frames_total{camera=\"127.0.0.2\"}") > 0;
      },
      5s))
      << first.body;
  EXPECT_EQ(first.field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  // A watcher: the client count, the bytes sent and the JPEG encoding times show it.
  TcpClient watcher(port);
  watcher.send("GET /camera/127.0.0.2/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n");
  MultipartReader reader;
  read_mjpeg(watcher, reader, 5, 10s);
  ASSERT_GE(reader.parts_seen(), 5u);
  const std::string later = http_get(port, "/metrics", auth).body;
  EXPECT_EQ(promtool_verdict(later), "") << later;
  const std::string camera = "{camera=\"127.0.0.2\"}";
  EXPECT_GT(sample(later, "frame_hub_camera_frames_total" + camera),
            sample(first.body, "frame_hub_camera_frames_total" + camera));
  EXPECT_GE(sample(later, "frame_hub_camera_datagrams_total" + camera),
            39 * sample(later, "frame_hub_camera_frames_total" + camera));
  EXPECT_EQ(sample(later, "frame_hub_camera_broken_frames_total" + camera), 0);
  EXPECT_GT(sample(later, "frame_hub_camera_fps" + camera), 0);
  EXPECT_EQ(sample(later, "frame_hub_camera_up" + camera), 1);
  EXPECT_EQ(sample(later, "frame_hub_camera_clients{camera=\"127.0.0.2\",kind=\"mjpeg\"}"), 1);
  // At least the parts read: each is a JPEG of a flat picture and its part head.
  EXPECT_GT(sample(later, "frame_hub_camera_sent_bytes_total{camera=\"127.0.0.2\",kind=\"mjpeg\"}"),
            5 * 300);
  EXPECT_GE(sample(later, "frame_hub_encode_seconds_count{form=\"jpeg\"}"), 5);
  EXPECT_GT(sample(later, "frame_hub_uptime_seconds"), 0);
  EXPECT_EQ(sample(later, "frame_hub_camera_events_total" + camera), 0);
  // Nothing is recorded, and the events are in memory.
  for (const char* absent :
       {"frame_hub_recording_bytes", "frame_hub_recording_free_bytes", "frame_hub_events_bytes",
        "frame_hub_recording_frames_not_recorded_total"})
    EXPECT_EQ(later.find(absent), std::string::npos) << absent;
  // The clips' encoder runs for every camera, and keeps its pre-roll: its first output can take
  // seconds to come from a sanitized hub.
  std::string page;
  EXPECT_TRUE(eventually(
      [&] {
        page = http_get(port, "/metrics", auth).body;
        return sample(page, "frame_hub_camera_pre_roll_bytes" + camera) > 0;
      },
      20s))
      << page;
}

TEST(CamerasJson, NamesFieldsAsTheProbeDoesAndListsTheSendersWithoutAFrame) {
  hub::CameraHealth h;
  h.id = h.name = "yard";
  h.address = "127.0.0.3";
  h.live = false;
  h.fps = 29.5;
  h.frames = 10;
  h.broken = 2;
  h.datagrams = 390;
  h.longest_gap_ms = 12.5;
  h.kernel_drops = 4;
  h.socket = 1;
  h.last_seen = kWallStart;
  hub::RegistryHealth health;
  health.cameras = {h};
  health.senders = {{"127.0.0.9", 7, kWallStart + 1s}};
  health.senders_forgotten = 3;
  health.forgotten_datagrams = 30;
  health.evicted = 1;
  health.refused = 2;
  health.sockets = {{0, 100, 0, 0, 1 << 20}, {1, 390, 4, 1, 1 << 20}};
  const std::string json =
      hub::cameras_json(health, 2, {}, {}, {2016, {"192.168.1.20", "10.0.0.4", "127.0.0.1"}});
  for (const char* field :
       {"\"id\":\"yard\"", "\"address\":\"127.0.0.3\"", "\"name\":\"yard\"",
        "\"state\":\"no signal\",\"motion\":false", "\"fps\":29.5", "\"frames\":10", "\"broken\":2",
        "\"longest_gap_ms\":12.500", "\"kernel_drops\":4,\"socket\":1", "\"width\":320",
        "\"height\":240",
        "\"senders_without_frame\":{\"listed\":[{\"address\":\"127.0.0.9\",\"datagrams\":7,"
        "\"last_seen\":\"2019-12-20T00:00:01.000Z\"}],\"forgotten\":3,\"forgotten_datagrams\":30}",
        "\"sockets\":[{\"socket\":0,\"receive_buffer\":1048576,\"cameras\":0,\"datagrams\":100,"
        "\"kernel_drops\":0},{\"socket\":1,\"receive_buffer\":1048576,\"cameras\":1,"
        "\"datagrams\":390,\"kernel_drops\":4}]",
        "\"evicted\":1,\"refused\":2,",
        "\"receiving\":{\"port\":2016,\"addresses\":[\"192.168.1.20\",\"10.0.0.4\",\"127.0.0.1\"]}"
        "}"})
    EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
  // A motion event runs on the camera while the watch says so; one the watch does not know has
  // none.
  EXPECT_NE(hub::cameras_json(health, 2, {}, {{"yard", true}}).find("\"motion\":true"),
            std::string::npos);
  EXPECT_NE(
      hub::cameras_json(health, 2, {}, {{"yard", false}, {"porch", true}}).find("\"motion\":false"),
      std::string::npos);
  EXPECT_EQ(hub::cameras_json({}, 1),
            "{\"cameras\":[],\"senders_without_frame\":{\"listed\":[],\"forgotten\":0,"
            "\"forgotten_datagrams\":0},\"sockets\":[],\"evicted\":0,\"refused\":0,"
            "\"receiving\":{\"port\":0,\"addresses\":[]}}");
}

// Where a camera sends: this machine's addresses, each once, loopback's after those of the network
// (the test's own network namespace has loopback alone, the host more).
TEST(LocalAddresses, ListEachAddressOnceWithLoopbackLast) {
  const std::vector<std::string> addresses = hub::local_ipv4_addresses();
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses.back().rfind("127.", 0), 0u) << addresses.back();
  bool loopback = false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const bool is_loopback = addresses[i].rfind("127.", 0) == 0;
    EXPECT_FALSE(loopback && !is_loopback) << addresses[i] << " after a loopback address";
    loopback = loopback || is_loopback;
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), addresses[i]), 1) << addresses[i];
  }
}

// Every JSON string the hub writes is quoted one way, with what JSON does not take bare escaped:
// an event's camera in /events.json and the webhooks' bodies as a camera's name in cameras.json.
TEST(JsonStrings, QuotesBackslashesAndControlCharactersAreEscapedInEveryAnswer) {
  const struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"yard", R"("yard")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext", R"("line\u000anext")"},
      {"\t\r\b\f", R"("\u0009\u000d\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f caf\xc3\xa9 /", "\"\x7f caf\xc3\xa9 /\""},  // DEL, UTF-8 and / as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(tool::quoted(c.text), c.quoted);
    hub::StoredEvent event;
    event.camera = c.text;
    const std::string event_json = hub::event_json(event);
    EXPECT_NE(event_json.find("\"camera\":" + c.quoted + ","), std::string::npos) << event_json;
    if (c.text.empty()) continue;  // cameras.json says no name as null
    hub::CameraHealth camera;
    camera.id = camera.name = c.text;
    hub::RegistryHealth health;
    health.cameras = {camera};
    const std::string cameras = hub::cameras_json(health, 1);
    EXPECT_NE(cameras.find("\"name\":" + c.quoted + ","), std::string::npos) << cameras;
  }
}

}  // namespace

// A recording hub: its events counter moves with an event, and the bytes it has recorded, its
// events' bytes and the free space of its folder's filesystem are there, as the disk says.
TEST(HubMetrics, ARecordingHubCountsEventsAndShowsWhatItKeepsOnDisk) {
  TempFolder folder("hub-metrics");
  const std::string dir = folder.file("recordings");
  HubProcess hub(FRAME_HUB_PATH, {"--record", dir, "--segment-seconds", "1", "--motion-hold", "1"});
  const std::uint16_t port = hub.http_port();
  const std::string camera = "{camera=\"127.0.0.2\"}";
  {
    LoopbackSender sender({kHost2, 0});
    // A still picture for a second and a half, then a square moving over it.
    for (int i = 0; i < 90; ++i) {
      sender.send_all(slices(moving_square_scene(i, 45, 1000)));
      if (i == 30) {
        const std::string before = http_get(port, "/metrics").body;
        EXPECT_EQ(sample(before, "frame_hub_camera_events_total" + camera), 0) << before;
      }
      std::this_thread::sleep_for(33ms);
    }
  }
  std::string page;
  EXPECT_TRUE(eventually(
      [&] {
        page = http_get(port, "/metrics").body;
        return sample(page, "frame_hub_camera_events_total" + camera) == 1 &&
               sample(page, "frame_hub_recording_bytes") > 10000 &&
               sample(page, "frame_hub_events_bytes") > 0;
      },
      20s))
      << page;
  EXPECT_EQ(promtool_verdict(page), "") << page;
  // The segments on disk, once the camera's last one is complete and a pass has seen it.
  std::uintmax_t on_disk = 0;
  EXPECT_TRUE(eventually(
      [&] {
        on_disk = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
          if (entry.is_regular_file() && entry.path().extension() == ".mp4")
            on_disk += entry.file_size();
        page = http_get(port, "/metrics").body;
        return sample(page, "frame_hub_recording_bytes") == static_cast<double>(on_disk);
      },
      5s))
      << page << on_disk;
  const double free_bytes = static_cast<double>(hub::disk_space(dir).available);
  EXPECT_NEAR(sample(page, "frame_hub_recording_free_bytes"), free_bytes, free_bytes * 0.05 + 1e6);
}
