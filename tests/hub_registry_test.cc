// frame-hub's pure parts: cameras by sender address, their health, the table of paths, the
// password check and the forms a frame is sent in.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "common/command_line.h"
#include "common/json_text.h"
#include "hub/access/credentials.h"
#include "hub/base/camera_name.h"
#include "hub/events/event_store.h"
#include "hub/intake/camera_registry.h"
#include "hub/main/hub_options.h"
#include "hub/record/segment_name.h"
#include "hub/status/cameras_json.h"
#include "hub/web/encoded_frame.h"
#include "hub/web/web_request.h"
#include "picture/convert_frame.h"
#include "support/frames.h"

namespace {

using namespace std::chrono_literals;
using hub::CameraRegistry;
using testing_support::Frame;

constexpr std::uint32_t kCameraA = 0x0a000002;  // 10.0.0.2
constexpr std::uint32_t kCameraB = 0x0a000003;  // 10.0.0.3
// The wall clock at the timeline's start: the two clocks of a datagram go on together unless a
// test steps the wall clock.
const capture::Time kWallStart = capture::Time{} + std::chrono::hours(24 * 365 * 50);
const capture::Timeline kStart = capture::Timeline{} + std::chrono::hours(100);

capture::Time wall_at(capture::Timeline time) { return kWallStart + (time - kStart); }

// The cameras that completed frames, and those they took the place of.
struct Ids {
  std::vector<std::string> completed;
  std::vector<std::string> evicted;
};

// Feeds `datagrams` from `from`, `apart` from `time` on; returns the frames completed.
// `wall_step`: how far the wall clock has been set from the timeline.
std::vector<Frame> feed(CameraRegistry& registry,
                        const std::vector<testing_support::Datagram>& datagrams, net::Endpoint from,
                        capture::Timeline& time, Ids* ids = nullptr,
                        std::chrono::nanoseconds wall_step = {},
                        std::chrono::nanoseconds apart = 1ms) {
  std::vector<Frame> frames;
  for (const auto& bytes : datagrams) {
    capture::Datagram d;
    d.timeline = time;
    d.time = wall_at(time) + std::chrono::duration_cast<capture::Time::duration>(wall_step);
    d.from = from;
    d.to = {net::kLoopbackAddress, 2015};
    d.length = d.kept = bytes.size();
    d.data = bytes.data();
    time += apart;
    if (const auto done = registry.push(d)) {
      frames.push_back(done->rgb565);
      if (ids) ids->completed.push_back(done->camera_id);
      if (ids && !done->evicted.empty()) ids->evicted.push_back(done->evicted);
    }
  }
  return frames;
}

std::vector<std::string> camera_ids(const CameraRegistry& registry, capture::Timeline now) {
  std::vector<std::string> ids;
  for (const auto& camera : registry.health(now).cameras) ids.push_back(camera.id);
  return ids;
}

TEST(CameraRegistry, EverySenderAddressIsItsOwnCameraEvenWhenInterleaved) {
  CameraRegistry registry({{kCameraB, "yard"}});
  const Frame a = testing_support::numbered_frame(1), b = testing_support::numbered_frame(2);
  const auto slices_a = testing_support::slices(a), slices_b = testing_support::slices(b);
  capture::Timeline time = kStart;
  std::vector<Frame> done;
  Ids ids;
  // Datagram by datagram in turn: one assembler for both would mix them into broken frames.
  for (std::size_t i = 0; i < slices_a.size(); ++i) {
    for (auto& f : feed(registry, {slices_a[i]}, {kCameraA, 5000}, time, &ids)) done.push_back(f);
    for (auto& f : feed(registry, {slices_b[i]}, {kCameraB, 6000}, time, &ids)) done.push_back(f);
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], a);
  EXPECT_EQ(done[1], b);
  EXPECT_EQ(ids.completed, (std::vector<std::string>{"10.0.0.2", "yard"}));
  EXPECT_TRUE(ids.evicted.empty());
  const auto health = registry.health(time).cameras;
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[0].id, "10.0.0.2");
  EXPECT_EQ(health[0].name, "");
  EXPECT_EQ(health[1].id, "yard");
  EXPECT_EQ(health[1].address, "10.0.0.3");
  EXPECT_EQ(health[1].frames, 1u);
  EXPECT_EQ(health[1].datagrams, slices_b.size());
}

TEST(CameraRegistry, ABoardThatRebootsOnANewPortStaysTheCameraAndItsNextFrameIsWhole) {
  CameraRegistry registry;
  const Frame first = testing_support::numbered_frame(2),
              before = testing_support::numbered_frame(3),
              after = testing_support::numbered_frame(4);
  auto half = testing_support::slices(before);
  half.resize(20);
  capture::Timeline time = kStart;
  EXPECT_EQ(feed(registry, testing_support::slices(first), {kCameraA, 5000}, time).size(), 1u);
  EXPECT_TRUE(feed(registry, half, {kCameraA, 5000}, time).empty());
  // Back at once from another port: no waiting for the old port's 2 s of silence, and the
  // frame cut by the reboot is not completed with the new port's slices.
  const auto frames = feed(registry, testing_support::slices(after), {kCameraA, 5001}, time);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], after);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.health(time).cameras[0].frames, 2u);
}

// Live or not, frames per second and the longest gap run on the datagrams' monotonic arrivals:
// a wall clock set back an hour while the camera sends, then forward a day while it is silent,
// changes none of them, and shows only in when it was last seen.
TEST(CameraRegistry, HealthRunsOnTheMonotonicClockAndTheWallClockOnlySaysWhenLastSeen) {
  CameraRegistry registry;
  capture::Timeline time = kStart;
  const auto frame = testing_support::slices(testing_support::solid_frame(0xf800));
  feed(registry, frame, {kCameraA, 1}, time);
  time += 100ms;
  feed(registry, frame, {kCameraA, 1}, time, nullptr, -1h);
  const capture::Timeline last = time - 1ms;
  auto health = registry.health(last).cameras;
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].fps, 2.0);
  EXPECT_NEAR(health[0].longest_gap_ms, 101.0, 1e-6);
  EXPECT_EQ(health[0].last_seen, wall_at(last) - 1h);
  EXPECT_TRUE(registry.health(last + 1999ms).cameras[0].live);
  health = registry.health(last + 2000ms).cameras;
  EXPECT_FALSE(health[0].live);
  EXPECT_EQ(health[0].fps, 0.0);
  EXPECT_EQ(hub::iso_time(kWallStart + 1234ms, true).substr(19), ".234Z");
}

TEST(CameraRegistry, HealthCountsFramesPerSecondBrokenFramesGapsAndKernelDrops) {
  CameraRegistry registry;
  capture::Timeline time = kStart;
  const auto frame = testing_support::slices(testing_support::solid_frame(0x07e0));
  for (int i = 0; i < 3; ++i) {
    feed(registry, frame, {kCameraA, 1}, time);
    time += 100ms;
  }
  // A last slice of full size: the frame lost or gained a datagram.
  auto broken = frame;
  broken.back() = frame.front();
  feed(registry, broken, {kCameraA, 1}, time);
  // The socket's drop count rises by 5 between two of its datagrams.
  capture::Datagram d;
  d.timeline = time;
  d.from = {kCameraA, 1};
  d.length = d.kept = frame[0].size();
  d.data = frame[0].data();
  d.drops = 5;
  registry.push(d);
  const auto health = registry.health(time).cameras;
  EXPECT_EQ(health[0].frames, 3u);
  EXPECT_EQ(health[0].fps, 3.0);
  EXPECT_EQ(health[0].broken, 1u);
  EXPECT_NEAR(health[0].longest_gap_ms, 101.0, 1e-6);
  EXPECT_EQ(health[0].kernel_drops, 5u);
  EXPECT_EQ(registry.health(time + 2s).cameras[0].fps, 0.0);
}

// A sender is a camera once it has completed a frame: datagrams of any size that complete none,
// from one address or many, are counted apart, and the camera first with a frame comes first.
TEST(CameraRegistry, SendersBecomeCamerasOnlyByCompletingAFrame) {
  CameraRegistry registry;
  capture::Timeline time = kStart;
  feed(registry, {testing_support::Datagram(1, 0x00)}, {0x7f000009, 1}, time);
  feed(registry, {testing_support::Datagram{}, testing_support::Datagram(1002, 0)}, {kCameraA, 1},
       time);
  const Frame a = testing_support::numbered_frame(5), b = testing_support::numbered_frame(6);
  auto slices_a = testing_support::slices(a);
  // A's frame starts first and completes last.
  feed(registry, {slices_a.begin(), slices_a.begin() + 20}, {kCameraA, 1}, time);
  EXPECT_EQ(registry.size(), 0u);
  auto health = registry.health(time);
  EXPECT_TRUE(health.cameras.empty());
  ASSERT_EQ(health.senders.size(), 2u);
  EXPECT_EQ(health.senders[0].address, "10.0.0.2");  // the latest heard first
  EXPECT_EQ(health.senders[0].datagrams, 22u);
  EXPECT_EQ(health.senders[1].address, "127.0.0.9");
  EXPECT_EQ(health.senders[1].datagrams, 1u);
  EXPECT_EQ(health.senders[1].last_seen, wall_at(kStart));

  EXPECT_EQ(feed(registry, testing_support::slices(b), {kCameraB, 1}, time).size(), 1u);
  // Nor does an empty datagram from another port restart a sender's assembler.
  feed(registry, {testing_support::Datagram{}}, {kCameraA, 2}, time);
  const auto frames = feed(registry, {slices_a.begin() + 20, slices_a.end()}, {kCameraA, 1}, time);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], a);
  EXPECT_EQ(camera_ids(registry, time), (std::vector<std::string>{"10.0.0.3", "10.0.0.2"}));
  health = registry.health(time);
  // Its datagrams as a sender count too: 2 junk, 39 slices, 1 empty from another port.
  EXPECT_EQ(health.cameras[1].datagrams, 42u);
  ASSERT_EQ(health.senders.size(), 1u);
  EXPECT_EQ(health.senders[0].address, "127.0.0.9");
}

// Junk from more addresses than the senders' table holds costs that table: the sender heard
// least recently falls out of it and is counted. (39 one-byte datagrams from one address would
// be a frame of zeros: each sends fewer.)
TEST(CameraRegistry, TheSendersTableIsBoundedAndCountsWhatFallsOut) {
  CameraRegistry registry;
  capture::Timeline time = kStart;
  const std::size_t extra = 10;
  const testing_support::Datagram junk(1, 0x00);
  for (std::uint32_t i = 0; i < CameraRegistry::kMaxSenders + extra; ++i) {
    feed(registry, {junk, junk}, {0x7f000100 + i, 1}, time);
    // The first sender sends again now and then: never the least recently heard.
    if (i % 16 == 0) feed(registry, {junk}, {0x7f000100, 1}, time);
  }
  const auto health = registry.health(time);
  EXPECT_EQ(health.senders.size(), CameraRegistry::kMaxSenders);
  EXPECT_EQ(health.senders_forgotten, extra);
  EXPECT_EQ(health.forgotten_datagrams, 2 * extra);
  EXPECT_EQ(health.senders.front().address, "127.0.2.9");  // the latest
  EXPECT_EQ(health.senders[9].address, "127.0.1.0");       // heard again before the tenth
  EXPECT_EQ(health.senders.back().address,
            capture::address_text(0x7f000100 + extra + 1));  // the oldest kept
  EXPECT_EQ(registry.size(), 0u);
}

// A table full of cameras, a frame from each of kMaxCameras addresses (127.1.0.0 up) within
// 10 ms.
class FullCameraTable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint32_t i = 0; i < CameraRegistry::kMaxCameras; ++i)
      ASSERT_EQ(feed(registry, frame, {0x7f010000 + i, 1}, time, nullptr, {}, 1us).size(), 1u);
    ASSERT_EQ(registry.size(), CameraRegistry::kMaxCameras);
  }

  CameraRegistry registry;
  capture::Timeline time = kStart;
  const std::vector<testing_support::Datagram> frame =
      testing_support::slices(testing_support::numbered_frame(8));
};

TEST_F(FullCameraTable, TheCameraSilentTheLongestMakesRoomForTheNewcomer) {
  // The first camera sends on; the second is now the one silent the longest.
  time += 3s;
  feed(registry, frame, {0x7f010000, 1}, time);
  time += 2s;
  Ids ids;
  feed(registry, frame, {kCameraA, 1}, time, &ids);
  EXPECT_EQ(ids.completed, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(ids.evicted, std::vector<std::string>{"127.1.0.1"});
  const auto cameras = camera_ids(registry, time);
  EXPECT_EQ(cameras.size(), CameraRegistry::kMaxCameras);
  EXPECT_EQ(std::count(cameras.begin(), cameras.end(), "127.1.0.1"), 0);
  EXPECT_EQ(cameras.front(), "127.1.0.0");
  EXPECT_EQ(cameras.back(), "10.0.0.2");
  EXPECT_EQ(registry.health(time).evicted, 1u);
  // The one evicted comes back as a sender; a frame makes it a camera again, in the place of the
  // next silent the longest.
  Ids back;
  feed(registry, frame, {0x7f010001, 1}, time, &back);
  EXPECT_EQ(back.completed, std::vector<std::string>{"127.1.0.1"});
  EXPECT_EQ(back.evicted, std::vector<std::string>{"127.1.0.2"});
  EXPECT_EQ(registry.size(), CameraRegistry::kMaxCameras);
}

// Every camera live: the newcomer is refused, counted once however many frames it completes,
// and said at most once a minute; it gets in once a camera has been silent for 2 s.
TEST_F(FullCameraTable, WithEveryCameraLiveTheNewcomerIsRefusedCountedAndSaidOnceAMinute) {
  EXPECT_FALSE(registry.refusal_notice(time));
  EXPECT_TRUE(feed(registry, frame, {kCameraA, 1}, time).empty());
  EXPECT_TRUE(feed(registry, frame, {kCameraA, 1}, time).empty());
  auto health = registry.health(time);
  EXPECT_EQ(health.refused, 1u);
  EXPECT_EQ(health.evicted, 0u);
  ASSERT_EQ(health.senders.size(), 1u);
  EXPECT_EQ(health.senders.front().address, "10.0.0.2");
  const auto notice = registry.refusal_notice(time);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice,
            "1 sender refused as cameras so far: all 256 cameras are live; one silent for 2 s "
            "makes room");
  EXPECT_TRUE(feed(registry, frame, {kCameraB, 1}, time).empty());
  EXPECT_FALSE(registry.refusal_notice(time + 59s));
  const auto later = registry.refusal_notice(time + 60s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->substr(0, 20), "2 senders refused as");
  EXPECT_FALSE(registry.refusal_notice(time + 200s));  // nothing new to say

  time += 2s;
  EXPECT_EQ(feed(registry, frame, {kCameraA, 1}, time).size(), 1u);
  EXPECT_EQ(camera_ids(registry, time).back(), "10.0.0.2");
}

TEST(WebRoute, TheTableOfPaths) {
  using Kind = hub::WebRoute::Kind;
  const struct {
    const char* target;
    Kind kind;
    const char* camera;
  } cases[] = {
      {"/", Kind::kPage, ""},
      {"/?x=1", Kind::kPage, ""},
      {"/live", Kind::kLive, ""},
      {"/cameras.json", Kind::kCamerasJson, ""},
      {"/stream.mjpg", Kind::kMjpeg, ""},
      {"/snapshot.png", Kind::kSnapshotPng, ""},
      {"/snapshot.jpg?t=5", Kind::kSnapshotJpeg, ""},
      {"/camera/127.0.0.2/stream.mjpg", Kind::kMjpeg, "127.0.0.2"},
      {"/camera/yard/snapshot.png", Kind::kSnapshotPng, "yard"},
      {"/camera/yard_2-b/snapshot.jpg", Kind::kSnapshotJpeg, "yard_2-b"},
      {"/camera/../snapshot.png", Kind::kNotFound, ""},
      {"/camera/./snapshot.png", Kind::kNotFound, ""},
      {"/camera/%2e%2e/snapshot.png", Kind::kNotFound, ""},
      {"/camera/yard/../../etc/passwd", Kind::kNotFound, ""},
      {"/../etc/passwd", Kind::kNotFound, ""},
      {"/camera/yard", Kind::kNotFound, ""},
      {"/camera//stream.mjpg", Kind::kNotFound, ""},
      {"/camera/yard/stream.mjpg/", Kind::kNotFound, ""},
      {"/page.html", Kind::kNotFound, ""},
      {"", Kind::kNotFound, ""},
      {"*", Kind::kNotFound, ""},
  };
  for (const auto& c : cases) {
    const auto route = hub::route_of(c.target);
    EXPECT_EQ(route.kind, c.kind) << c.target;
    EXPECT_EQ(route.camera_id, c.camera) << c.target;
  }
}

TEST(WebRoute, BasicCredentialsMatchOnlyTheRightUserAndPassword) {
  // The password holds a colon itself, so the decoded text must be split at the first colon only:
  // "ann" and "s3cret:x".
  const hub::Credentials credentials{"ann", "s3cret:x"};
  const struct {
    const char* header;
    bool ok;
  } cases[] = {
      {"Basic YW5uOnMzY3JldDp4", true},    // ann:s3cret:x
      {"basic YW5uOnMzY3JldDp4", true},    // the scheme is case-insensitive
      {"Basic YW5uOnMzY3JldDp5", false},   // ann:s3cret:y
      {"Basic Ym9iOnMzY3JldDp4", false},   // bob:s3cret:x
      {"Basic YW5uOnMzY3JldA==", false},   // ann:s3cret
      {"Basic YW5u", false},               // no colon
      {"Basic YW5uOnMzY3JldDp4=", false},  // not base64
      {"Basic YW5u!nMzY3JldDp4", false},
      {"Bearer YW5uOnMzY3JldDp4", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::authorised(credentials, c.header), c.ok) << c.header;
  std::string decoded;
  ASSERT_TRUE(hub::decode_base64("YQ==", decoded));
  EXPECT_EQ(decoded, "a");
  // Reuses the same string: the result must be "ab", not "aab", so decoding replaces what was
  // there.
  ASSERT_TRUE(hub::decode_base64("YWI=", decoded));
  EXPECT_EQ(decoded, "ab");
  // Padding is accepted only at the end.
  EXPECT_FALSE(hub::decode_base64("Y=Q=", decoded));
}

TEST(EncodedFrame, ThePngIsThePictureExactlyAndTheLiveMessageCarriesTheWords) {
  auto frame = std::make_shared<hub::CameraFrame>();
  frame->camera_id = "yard";
  frame->number = 0x01020304;
  frame->rgb565 = testing_support::numbered_frame(7);
  cv::Mat words(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2, frame->rgb565.data());
  picture::ShowBuffers buffers;
  picture::convert_and_scale_by(2, words, buffers);
  frame->picture = buffers.scaled;
  hub::EncodedFrame encoded(frame);

  using Form = hub::EncodedFrame::Form;
  const std::string& png = encoded.make(Form::kPng);
  const cv::Mat decoded =
      cv::imdecode(std::vector<std::uint8_t>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(decoded.size(), frame->picture.size());
  ASSERT_EQ(decoded.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(decoded, frame->picture, cv::NORM_INF), 0);
  EXPECT_EQ(&encoded.make(Form::kPng), &png);  // made once

  const std::string& live = encoded.make(Form::kLive);
  ASSERT_EQ(live.size(), 1 + 4 + 4 + wire::FRAME_BYTES);
  EXPECT_EQ(live.substr(0, 5), "\x04yard");
  EXPECT_EQ(live.substr(5, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(std::vector<std::uint8_t>(live.begin() + 9, live.end()), frame->rgb565);
  const std::string& jpeg = encoded.make(Form::kJpeg);
  EXPECT_EQ(
      cv::imdecode(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR).size(),
      frame->picture.size());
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
  h.last_seen = kWallStart;
  hub::RegistryHealth health;
  health.cameras = {h};
  health.senders = {{"127.0.0.9", 7, kWallStart + 1s}};
  health.senders_forgotten = 3;
  health.forgotten_datagrams = 30;
  health.evicted = 1;
  health.refused = 2;
  const std::string json = hub::cameras_json(health, 2);
  for (const char* field :
       {"\"id\":\"yard\"", "\"address\":\"127.0.0.3\"", "\"name\":\"yard\"",
        "\"state\":\"no signal\",\"motion\":false", "\"fps\":29.5", "\"frames\":10", "\"broken\":2",
        "\"longest_gap_ms\":12.500", "\"kernel_drops\":4", "\"width\":320", "\"height\":240",
        "\"senders_without_frame\":{\"listed\":[{\"address\":\"127.0.0.9\",\"datagrams\":7,"
        "\"last_seen\":\"2019-12-20T00:00:01.000Z\"}],\"forgotten\":3,\"forgotten_datagrams\":30}",
        "\"evicted\":1,\"refused\":2}"})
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
            "\"forgotten_datagrams\":0},\"evicted\":0,\"refused\":0}");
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

// Home Assistant's ids of cameras stay as they were: an address's and a name's dots made
// underscores, the rest as it is (its ids take A-Z a-z 0-9 _ - only).
TEST(HubCommandLine, HomeAssistantIdsAreTheCamerasWithTheirDotsMadeUnderscores) {
  EXPECT_EQ(hub::home_assistant_id("127.0.0.3"), "frame_hub_127_0_0_3");
  EXPECT_EQ(hub::home_assistant_id("front-door.2"), "frame_hub_front-door_2");
  EXPECT_EQ(hub::home_assistant_id("Yard_9"), "frame_hub_Yard_9");
}

// --name: a name that reads as an address in any form, or as one to Home Assistant, or one that
// repeats, is refused with a line that says why; each address has at most one name.
TEST(HubCommandLine, NamesAreNeitherAddressesNorRepeated) {
  const struct {
    std::vector<std::string> args;
    const char* refusal;  // empty: taken
  } cases[] = {
      {{"--name", "10.0.0.5=yard", "--name", "10.0.0.6=gate.2"}, ""},
      {{"--name", "10.0.0.5=cam-10.0.0.6"}, ""},
      {{"--name", "10.0.0.5=10.0.0.6"}, "reads as the IPv4 address 10.0.0.6"},
      {{"--name", "10.0.0.5=10.0.0.5"}, "reads as the IPv4 address 10.0.0.5"},
      {{"--name", "10.0.0.5=010.0.0.6"}, "reads as the IPv4 address 8.0.0.6"},
      {{"--name", "10.0.0.5=10.6"}, "reads as the IPv4 address 10.0.0.6"},
      {{"--name", "10.0.0.5=0x0a000006"}, "reads as the IPv4 address 10.0.0.6"},
      {{"--name", "10.0.0.5=42"}, "reads as the IPv4 address 0.0.0.42"},
      {{"--name", "10.0.0.5=yard", "--name", "10.0.0.6=yard"}, "two cameras are named \"yard\""},
      {{"--name", "10.0.0.5=yard", "--name", "10.0.0.5=gate"}, "10.0.0.5 is named twice"},
      {{"--name", "10.0.0.5=yard", "--name", "10.0.0.5=yard"}, "10.0.0.5 is named twice"},
      {{"--name", "010.0.0.5=yard"}, "\"010.0.0.5\" is not an IPv4 address"},
      // Home Assistant's ids have no dots: no name may be an address there, nor two names one id.
      {{"--name", "10.0.0.5=127_0_0_3"},
       "\"127_0_0_3\" is Home Assistant's id of the address 127.0.0.3 (frame_hub_127_0_0_3)"},
      {{"--name", "10.0.0.5=10_0_0_5"}, "Home Assistant's id of the address 10.0.0.5"},
      {{"--name", "10.0.0.5=10.0_0.6"}, "Home Assistant's id of the address 10.0.0.6"},
      {{"--name", "10.0.0.5=gate.2", "--name", "10.0.0.6=gate_2"},
       "\"gate.2\" and \"gate_2\" are one device to Home Assistant (frame_hub_gate_2)"},
      {{"--name", "10.0.0.5=front_door", "--name", "10.0.0.6=front-door"}, ""},
      {{"--name", "10.0.0.5=1_2", "--name", "10.0.0.6=127_0_0_300"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"frame-hub"};
    for (const auto& arg : c.args) argv.push_back(arg.c_str());
    const std::string what = c.args.size() > 2 ? c.args[1] + " " + c.args[3] : c.args[1];
    if (*c.refusal == '\0') {
      EXPECT_NO_THROW(hub::parse_hub_command_line(static_cast<int>(argv.size()), argv.data()))
          << what;
      continue;
    }
    try {
      hub::parse_hub_command_line(static_cast<int>(argv.size()), argv.data());
      ADD_FAILURE() << what << " was taken";
    } catch (const tool::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos)
          << what << ": " << e.what();
    }
  }
  const char* argv[] = {"frame-hub", "--name", "10.0.0.5=yard", "--name", "10.0.0.6=gate"};
  EXPECT_EQ(hub::parse_hub_command_line(5, argv).options.names,
            (std::map<std::uint32_t, std::string>{{0x0a000005, "yard"}, {0x0a000006, "gate"}}));
}

}  // namespace
