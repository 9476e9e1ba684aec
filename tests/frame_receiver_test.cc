// FrameReceiver over real loopback UDP: whatever the batches hold, it must cut exactly the frames
// that the assembler cuts when it is fed one datagram at a time.
#include "intake/frame_receiver.h"

#include <gtest/gtest.h>

#include <string>

#include "support/frames.h"

namespace {

using testing_support::Datagram;
using testing_support::Frame;
using testing_support::numbered_frame;
using testing_support::slices;

std::vector<Datagram> frame_datagrams(std::uint8_t seed) { return slices(numbered_frame(seed)); }

std::vector<Datagram> operator+(std::vector<Datagram> a, const std::vector<Datagram>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The frames a FrameAssembler completes from `stream` fed one datagram at a time: the reference.
std::vector<Frame> frames_one_at_a_time(const std::vector<Datagram>& stream, net::Endpoint from) {
  intake::FrameAssembler assembler;
  std::vector<Frame> frames;
  Frame frame(wire::FRAME_BYTES);
  for (const Datagram& d : stream)
    if (assembler.push(d.data(), d.size(), from, intake::FrameAssembler::Clock::now(),
                       frame.data()) == intake::Outcome::kComplete)
      frames.push_back(frame);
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

}  // namespace
