// frame-hub's cameras by sender address, without sockets: which datagrams make a camera, a board
// that reboots, each camera's health on the two clocks, and the bounded tables of senders and
// cameras.
#include <gtest/gtest.h>

#include "hub/base/iso_time.h"
#include "hub/intake/camera_registry.h"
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

// Names given while the hub runs (a configuration file read again): a camera takes its new name
// with its next frame, and the outlets are told to forget its old id first; one that keeps its
// name is told nothing.
TEST(CameraRegistry, ARenamedCameraTakesItsNewNameWithItsNextFrameAndItsOldIdIsForgotten) {
  CameraRegistry registry({{kCameraB, "yard"}});
  const auto frame = testing_support::slices(testing_support::numbered_frame(1));
  capture::Timeline time = kStart;
  Ids ids;
  feed(registry, frame, {kCameraA, 5000}, time, &ids);
  feed(registry, frame, {kCameraB, 6000}, time, &ids);
  registry.rename({{kCameraA, "gate"}, {kCameraB, "yard"}});
  feed(registry, frame, {kCameraA, 5000}, time, &ids);
  feed(registry, frame, {kCameraB, 6000}, time, &ids);
  registry.rename({});
  feed(registry, frame, {kCameraB, 6000}, time, &ids);
  EXPECT_EQ(ids.completed,
            (std::vector<std::string>{"10.0.0.2", "yard", "gate", "yard", "10.0.0.3"}));
  EXPECT_EQ(ids.evicted, (std::vector<std::string>{"10.0.0.2", "yard"}));
  EXPECT_EQ(camera_ids(registry, time), (std::vector<std::string>{"gate", "10.0.0.3"}));
  EXPECT_EQ(registry.health(time).evicted, 0u);  // renamed, none made room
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

// Several receive sockets share the port, each with its own drop count: a camera gets the drops
// of the socket it sends to, while it sends there, never another socket's; each socket's total
// counts from its opening; a sender whose new source port lands on another socket starts from
// that socket's count rather than mixing the two.
TEST(CameraRegistry, KernelDropsGoToTheCamerasOfTheSocketThatDroppedThem) {
  constexpr std::uint32_t kCameraC = 0x0a000004;
  CameraRegistry registry;
  capture::Timeline time = kStart;
  const auto frame = testing_support::slices(testing_support::solid_frame(0x07e0));
  // The datagrams `bytes` of `from` on `socket`, whose drop count is then `drops`.
  const auto send = [&](const std::vector<testing_support::Datagram>& bytes, net::Endpoint from,
                        std::uint16_t socket, std::uint32_t drops) {
    for (const auto& datagram : bytes) {
      capture::Datagram d;
      d.timeline = time;
      d.from = from;
      d.to = {net::kLoopbackAddress, 2015};
      d.length = d.kept = datagram.size();
      d.data = datagram.data();
      d.drops = drops;
      d.socket = socket;
      time += 1ms;
      registry.push(d);
    }
  };
  const auto whole_frame = [&](net::Endpoint from, std::uint16_t socket, std::uint32_t drops) {
    send(frame, from, socket, drops);
  };
  const auto one = [&](net::Endpoint from, std::uint16_t socket, std::uint32_t drops) {
    send({frame[0]}, from, socket, drops);
  };
  whole_frame({kCameraA, 1}, 0, 0);
  // Socket 1 dropped 3 before its first datagram: the socket's, no camera's.
  whole_frame({kCameraB, 1}, 1, 3);
  whole_frame({kCameraC, 1}, 0, 0);
  // Socket 0 drops 7; both its cameras learn of them with their next datagram, B does not.
  one({kCameraA, 1}, 0, 7);
  one({kCameraC, 1}, 0, 7);
  one({kCameraB, 1}, 1, 3);
  auto health = registry.health(time);
  ASSERT_EQ(health.cameras.size(), 3u);
  EXPECT_EQ(health.cameras[0].kernel_drops, 7u);
  EXPECT_EQ(health.cameras[0].socket, 0u);
  EXPECT_EQ(health.cameras[1].kernel_drops, 0u);
  EXPECT_EQ(health.cameras[1].socket, 1u);
  EXPECT_EQ(health.cameras[2].kernel_drops, 7u);
  ASSERT_EQ(health.sockets.size(), 2u);
  EXPECT_EQ(health.sockets[0].kernel_drops, 7u);
  EXPECT_EQ(health.sockets[0].cameras, 2u);
  EXPECT_EQ(health.sockets[0].datagrams, 2u * frame.size() + 2);
  EXPECT_EQ(health.sockets[1].kernel_drops, 3u);
  EXPECT_EQ(health.sockets[1].cameras, 1u);

  // A restarts on a new source port that lands on socket 1 (count 3, below socket 0's 7), and
  // socket 1 then drops 2 more: A has 7 + 2, not a wrapped difference of the two counts.
  whole_frame({kCameraA, 2}, 1, 3);
  one({kCameraA, 2}, 1, 5);
  health = registry.health(time);
  EXPECT_EQ(health.cameras[0].kernel_drops, 9u);
  EXPECT_EQ(health.cameras[0].socket, 1u);
  EXPECT_EQ(health.sockets[1].kernel_drops, 5u);
  EXPECT_EQ(health.sockets[0].cameras, 1u);
  EXPECT_EQ(health.sockets[1].cameras, 2u);
  EXPECT_EQ(health.cameras[1].kernel_drops, 0u) << "B has not sent since socket 1's drops";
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

}  // namespace
