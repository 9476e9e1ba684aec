// frame-hub's pure parts: cameras by sender address, their health, the table of paths, the
// password check and the forms a frame is sent in.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "hub/camera_registry.h"
#include "hub/cameras_json.h"
#include "hub/encoded_frame.h"
#include "hub/web_request.h"
#include "picture/convert_frame.h"
#include "support/frames.h"

namespace {

using namespace std::chrono_literals;
using hub::CameraRegistry;
using testing_support::Frame;

constexpr std::uint32_t kCameraA = 0x0a000002;  // 10.0.0.2
constexpr std::uint32_t kCameraB = 0x0a000003;  // 10.0.0.3
const capture::Time kStart = capture::Time{} + std::chrono::hours(24 * 365 * 50);

// Feeds `datagrams` from `from`, 1 ms apart from `time` on; returns the frames completed.
std::vector<Frame> feed(CameraRegistry& registry,
                        const std::vector<testing_support::Datagram>& datagrams, net::Endpoint from,
                        capture::Time& time, std::vector<std::string>* ids = nullptr) {
  std::vector<Frame> frames;
  for (const auto& bytes : datagrams) {
    capture::Datagram d;
    d.time = time;
    d.from = from;
    d.to = {net::kLoopbackAddress, 2015};
    d.length = d.kept = bytes.size();
    d.data = bytes.data();
    time += 1ms;
    if (const auto done = registry.push(d)) {
      frames.push_back(done->rgb565);
      if (ids) ids->push_back(done->camera_id);
    }
  }
  return frames;
}

TEST(CameraRegistry, EverySenderAddressIsItsOwnCameraEvenWhenInterleaved) {
  CameraRegistry registry({{kCameraB, "yard"}});
  const Frame a = testing_support::numbered_frame(1), b = testing_support::numbered_frame(2);
  const auto slices_a = testing_support::slices(a), slices_b = testing_support::slices(b);
  capture::Time time = kStart;
  std::vector<Frame> done;
  std::vector<std::string> ids;
  // Datagram by datagram in turn: one assembler for both would mix them into broken frames.
  for (std::size_t i = 0; i < slices_a.size(); ++i) {
    for (auto& f : feed(registry, {slices_a[i]}, {kCameraA, 5000}, time, &ids)) done.push_back(f);
    for (auto& f : feed(registry, {slices_b[i]}, {kCameraB, 6000}, time, &ids)) done.push_back(f);
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], a);
  EXPECT_EQ(done[1], b);
  EXPECT_EQ(ids, (std::vector<std::string>{"10.0.0.2", "yard"}));
  const auto health = registry.health(time);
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
  const Frame before = testing_support::numbered_frame(3),
              after = testing_support::numbered_frame(4);
  auto half = testing_support::slices(before);
  half.resize(20);
  capture::Time time = kStart;
  EXPECT_TRUE(feed(registry, half, {kCameraA, 5000}, time).empty());
  // Back at once from another port: no waiting for the old port's 2 s of silence, and the
  // frame cut by the reboot is not completed with the new port's slices.
  const auto frames = feed(registry, testing_support::slices(after), {kCameraA, 5001}, time);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], after);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.health(time)[0].frames, 1u);
}

TEST(CameraRegistry, SilenceOfTwoSecondsIsNoSignalAndKeepsTheTimeLastSeen) {
  CameraRegistry registry;
  capture::Time time = kStart;
  feed(registry, testing_support::slices(testing_support::solid_frame(0xf800)), {kCameraA, 1},
       time);
  const capture::Time last = time - 1ms;
  auto health = registry.health(last + 1999ms);
  EXPECT_TRUE(health[0].live);
  health = registry.health(last + 2000ms);
  EXPECT_FALSE(health[0].live);
  EXPECT_EQ(health[0].last_seen, last);
  EXPECT_EQ(hub::iso8601_utc(kStart + 1234ms).substr(19), ".234Z");
}

TEST(CameraRegistry, HealthCountsFramesPerSecondBrokenFramesGapsAndKernelDrops) {
  CameraRegistry registry;
  capture::Time time = kStart;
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
  d.time = time;
  d.from = {kCameraA, 1};
  d.length = d.kept = frame[0].size();
  d.data = frame[0].data();
  d.drops = 5;
  registry.push(d);
  const auto health = registry.health(time);
  EXPECT_EQ(health[0].frames, 3u);
  EXPECT_EQ(health[0].fps, 3.0);
  EXPECT_EQ(health[0].broken, 1u);
  EXPECT_NEAR(health[0].longest_gap_ms, 101.0, 1e-6);
  EXPECT_EQ(health[0].kernel_drops, 5u);
  EXPECT_EQ(registry.health(time + 2s)[0].fps, 0.0);
}

TEST(CameraRegistry, DatagramsThatCannotBeSlicesMakeNoCamera) {
  CameraRegistry registry;
  capture::Time time = kStart;
  feed(registry, {testing_support::Datagram{}, testing_support::Datagram(1002, 0)}, {kCameraA, 1},
       time);
  EXPECT_EQ(registry.size(), 0u);
  // Nor do they restart a camera's assembler when they come from another port.
  const auto frame = testing_support::numbered_frame(9);
  auto slices = testing_support::slices(frame);
  auto first = std::vector<testing_support::Datagram>(slices.begin(), slices.begin() + 10);
  auto rest = std::vector<testing_support::Datagram>(slices.begin() + 10, slices.end());
  feed(registry, first, {kCameraB, 1}, time);
  feed(registry, {testing_support::Datagram{}}, {kCameraB, 2}, time);
  const auto frames = feed(registry, rest, {kCameraB, 1}, time);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], frame);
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
  ASSERT_TRUE(hub::decode_base64("YWI=", decoded));
  EXPECT_EQ(decoded, "ab");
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

TEST(CamerasJson, NamesFieldsAsTheProbeDoes) {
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
  h.last_seen = kStart;
  const std::string json = hub::cameras_json({h}, 2);
  for (const char* field :
       {"\"id\":\"yard\"", "\"address\":\"127.0.0.3\"", "\"name\":\"yard\"",
        "\"state\":\"no signal\"", "\"fps\":29.5", "\"frames\":10", "\"broken\":2",
        "\"longest_gap_ms\":12.500", "\"kernel_drops\":4", "\"width\":320", "\"height\":240"})
    EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
  EXPECT_EQ(hub::cameras_json({}, 1), "{\"cameras\":[]}");
}

}  // namespace
