// FrameReceiver over real loopback UDP: whatever the batches hold, it must cut exactly the frames
// that the assembler cuts when it is fed one datagram at a time.
#include "intake/frame_receiver.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <chrono>
#include <string>
#include <thread>

#include "support/frames.h"

namespace {

using testing_support::Datagram;
using testing_support::Frame;
using testing_support::numbered_frame;
using testing_support::slices;
using namespace std::chrono_literals;

std::vector<Datagram> frame_datagrams(std::uint8_t seed) { return slices(numbered_frame(seed)); }

std::vector<Datagram> operator+(std::vector<Datagram> a, const std::vector<Datagram>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The frames a FrameAssembler completes from `stream` fed one datagram at a time: the reference.
std::vector<Frame> frames_one_at_a_time(const std::vector<Datagram>& stream, net::Endpoint from) {
  wire::FrameAssembler assembler;
  std::vector<Frame> frames;
  Frame frame(wire::FRAME_BYTES);
  for (const Datagram& d : stream) {
    net::Received r{d.size(), false, from};
    r.monotonic_arrival = wire::FrameAssembler::Clock::now();
    if (assembler.push(d.data(), r, frame.data()) == wire::Outcome::kComplete)
      frames.push_back(frame);
  }
  return frames;
}

struct Case {
  std::string name;
  std::vector<Datagram> stream;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FrameReceiverStreams : public ::testing::TestWithParam<Case> {};

TEST_P(FrameReceiverStreams, CutsTheSameFramesAsOneDatagramAtATime) {
  ASSERT_FALSE(net::start_socket_layer());
  net::UdpSocket receiving, sending;
  net::Endpoint to, from;
  ASSERT_FALSE(receiving.open());
  int granted = 0;
  ASSERT_FALSE(receiving.request_receive_buffer(1 << 20, granted));
  ASSERT_FALSE(receiving.bind({net::kLoopbackAddress, 0}));
  ASSERT_FALSE(receiving.local_endpoint(to));
  ASSERT_FALSE(sending.open());
  ASSERT_FALSE(sending.bind({net::kLoopbackAddress, 0}));
  ASSERT_FALSE(sending.local_endpoint(from));

  const std::vector<Datagram>& stream = GetParam().stream;
  const std::vector<Frame> expected = frames_one_at_a_time(stream, from);
  ASSERT_FALSE(expected.empty());
  // All queued before the first receive, so batches span frame boundaries.
  for (const Datagram& d : stream) ASSERT_FALSE(sending.send_to(d.data(), d.size(), to));

  intake::FrameReceiver receiver(receiving);
  Frame frame(wire::FRAME_BYTES);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const net::SysError error = receiver.next_frame(frame.data());
    ASSERT_FALSE(error) << error.call << " failed with " << error.code;
    ASSERT_TRUE(frame == expected[i]);
  }
  EXPECT_EQ(receiver.assembler().stats().complete, expected.size());
}

std::vector<Datagram> without_datagram(std::vector<Datagram> d, std::size_t index) {
  d.erase(d.begin() + static_cast<std::ptrdiff_t>(index));
  return d;
}

// Three frames are 117 datagrams: about two batches, each ending inside a frame.
INSTANTIATE_TEST_SUITE_P(
    Streams, FrameReceiverStreams,
    ::testing::Values(
        Case{"BackToBack", frame_datagrams(1) + frame_datagrams(2) + frame_datagrams(3)},
        Case{"LostDatagramBreaksAndResyncs", without_datagram(frame_datagrams(1), 5) +
                                                 frame_datagrams(2) + frame_datagrams(3) +
                                                 frame_datagrams(4)},
        Case{"EmptyAndOversizeDatagramsAreDropped",
             frame_datagrams(1) + std::vector<Datagram>{Datagram{}, Datagram(1500, 0x77)} +
                 frame_datagrams(2) + frame_datagrams(3)},
        Case{"ShortPayloads", slices(numbered_frame(9), {500, 0}) + frame_datagrams(2) +
                                  slices(numbered_frame(4), {1, 0})}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// Two senders and a reader that stops reading for a while (a busy desktop, a debugger): the
// switch-over waits for 2 s of silence from the followed sender as the datagrams arrived, not
// as the reader found them in its backlog.
class StalledReader : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "Winsock stamps no arrival time on a datagram: on Windows the switch-over is "
                    "timed by when the viewer reads";
#else
    ASSERT_FALSE(net::start_socket_layer());
    ASSERT_FALSE(receiving_.open());
    ASSERT_FALSE(receiving_.bind({net::kLoopbackAddress, 0}));
    ASSERT_FALSE(receiving_.local_endpoint(to_));
    // A frame that never completes fails the test instead of hanging it.
    const timeval limit{10, 0};
    ASSERT_EQ(
        ::setsockopt(receiving_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    for (auto* s : {&a_, &b_}) {
      ASSERT_FALSE(s->socket.open());
      ASSERT_FALSE(s->socket.bind({net::kLoopbackAddress, 0}));
      ASSERT_FALSE(s->socket.local_endpoint(s->endpoint));
    }
#endif
  }

  // Asks for a kernel buffer of `bytes`, below any user's cap (net.core.rmem_max 212992), so
  // that root and an ordinary user get the same. Linux books twice that, and a datagram of a
  // full slice takes about 2.3 KB of it.
  void buffer(int bytes) {
    int granted = 0;
    ASSERT_FALSE(receiving_.request_receive_buffer(bytes, granted));
  }

  struct Sender {
    net::UdpSocket socket;
    net::Endpoint endpoint;
  };
  void send(Sender& s, std::uint8_t seed) {
    for (const Datagram& d : frame_datagrams(seed))
      ASSERT_FALSE(s.socket.send_to(d.data(), d.size(), to_));
  }

  // The next frame the receiver completes, and who it came from.
  void expect_next(intake::FrameReceiver& receiver, const Sender& from, std::uint8_t seed) {
    Frame frame(wire::FRAME_BYTES);
    const net::SysError error = receiver.next_frame(frame.data());
    ASSERT_FALSE(error) << error.call << " failed with " << error.code;
    EXPECT_TRUE(receiver.assembler().sender() == from.endpoint)
        << "the frame came from the other sender";
    EXPECT_TRUE(frame == numbered_frame(seed)) << "not frame " << int{seed};
  }

  net::UdpSocket receiving_;
  net::Endpoint to_;
  Sender a_, b_;
};

TEST_F(StalledReader, StrangerInTheBacklogDoesNotTakeOverFromAStreamingSender) {
  buffer(200000);  // about 170 datagrams
  intake::FrameReceiver receiver(receiving_);
  send(a_, 1);
  expect_next(receiver, a_, 1);
  const auto stalled = std::chrono::steady_clock::now();
  // While nothing is read, B's frame arrives 0.3 s after A's and A goes on 0.3 s later.
  std::this_thread::sleep_for(300ms);
  send(b_, 21);
  std::this_thread::sleep_for(300ms);
  send(a_, 2);
  std::this_thread::sleep_until(stalled + 2500ms);
  expect_next(receiver, a_, 2);
  EXPECT_EQ(receiver.assembler().stats().switches, 0u);
}

TEST_F(StalledReader, SenderThatStartedAfterTwoSecondsOfSilenceTakesOverFromTheBacklog) {
  buffer(200000);
  intake::FrameReceiver receiver(receiving_);
  send(a_, 1);
  expect_next(receiver, a_, 1);
  const auto stalled = std::chrono::steady_clock::now();
  send(a_, 2);  // A's last frame
  std::this_thread::sleep_for(2200ms);
  send(b_, 21);  // after 2.2 s of silence: B takes over
  std::this_thread::sleep_for(100ms);
  send(a_, 3);  // A is back, but now B is followed
  std::this_thread::sleep_until(stalled + 2500ms);
  expect_next(receiver, a_, 2);
  expect_next(receiver, b_, 21);
  EXPECT_EQ(receiver.assembler().stats().switches, 1u);
}

// The kernel drops what does not fit into the socket's buffer. Those datagrams may have been the
// followed sender's, so a gap with drops in it is no silence.
TEST_F(StalledReader, KernelDropsDuringTheStallKeepTheFollowedSender) {
  // About 56 datagrams: A's first frame fits, B's four frames do not.
  buffer(1 << 16);
  intake::FrameReceiver receiver(receiving_);
  send(a_, 1);
  expect_next(receiver, a_, 1);
  const auto stalled = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  for (std::uint8_t seed = 21; seed < 25; ++seed) send(b_, seed);  // fills the buffer
  send(a_, 2);                                                     // dropped
  std::this_thread::sleep_until(stalled + 2400ms);
  // Once the reader has taken the backlog: B's next frame, 2.6 s after A was last seen but
  // with drops before it, then A's.
  std::thread later([&] {
    std::this_thread::sleep_until(stalled + 2600ms);
    send(b_, 25);
    std::this_thread::sleep_for(200ms);
    send(a_, 3);
  });
  expect_next(receiver, a_, 3);
  later.join();
  EXPECT_EQ(receiver.assembler().stats().switches, 0u);
}

}  // namespace
