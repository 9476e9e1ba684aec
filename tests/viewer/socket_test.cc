#include "net/socket.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "intake/frame_receiver.h"
#include "net/arrival_timeline.h"
#include "net/datagram_batch.h"
#include "support/frames.h"

namespace {

using net::Endpoint;
using net::Received;
using net::UdpSocket;

#ifdef _WIN32
constexpr int kNetworkUnreachable = WSAENETUNREACH;
constexpr int kNoBuffers = WSAENOBUFS;
constexpr int kAddressInUse = WSAEADDRINUSE;
// Winsock has no batched receive: a batch takes one datagram per call, with recvfrom.
constexpr bool kBatched = false;
constexpr const char* kBatchCall = "recvfrom";
constexpr int kNotASocket = WSAENOTSOCK;
#else
constexpr int kNetworkUnreachable = ENETUNREACH;
constexpr int kNoBuffers = ENOBUFS;
constexpr int kAddressInUse = EADDRINUSE;
constexpr bool kBatched = true;
constexpr const char* kBatchCall = "recvmmsg";
constexpr int kNotASocket = EBADF;
#endif

// Winsock must be started before the first socket call; elsewhere this does nothing.
class SocketLayer : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_FALSE(net::start_socket_layer()); }
};
const auto* const kSocketLayer = ::testing::AddGlobalTestEnvironment(new SocketLayer);

class LoopbackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(receiver_.open());
    ASSERT_FALSE(receiver_.bind({net::kLoopbackAddress, 0}));
    ASSERT_FALSE(receiver_.local_endpoint(to_));
    ASSERT_FALSE(sender_.open());
    ASSERT_FALSE(sender_.bind({net::kLoopbackAddress, 0}));
    ASSERT_FALSE(sender_.local_endpoint(from_));
  }

  // Sends from the receiving socket to a loopback port where nobody listens, so that an ICMP
  // port-unreachable comes back to it.
  void provoke_port_unreachable() {
    Endpoint closed;
    {
      UdpSocket gone;
      ASSERT_FALSE(gone.open());
      ASSERT_FALSE(gone.bind({net::kLoopbackAddress, 0}));
      ASSERT_FALSE(gone.local_endpoint(closed));
    }
    const std::uint8_t probe = 1;
    ASSERT_FALSE(receiver_.send_to(&probe, 1, closed));
  }

  UdpSocket receiver_, sender_;
  Endpoint to_, from_;
};

TEST_F(LoopbackPair, ReportsFullLengthAndTruncationOfEveryDatagramSize) {
  struct Case {
    std::size_t length;
    bool truncated;
  };
  constexpr std::size_t kCapacity = 1001;
  for (const Case c : {Case{0, false}, Case{1, false}, Case{1001, false}, Case{1002, true},
                       Case{2000, true}, Case{65507, true}}) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> out(c.length, 0x5A);
    if (!out.empty()) out.back() = 0xA5;
    ASSERT_FALSE(sender_.send_to(out.data(), out.size(), to_));
    std::vector<std::uint8_t> in(kCapacity + 1, 0);
    Received received;
    ASSERT_FALSE(receiver_.receive(in.data(), kCapacity, received));
#ifdef _WIN32
    // Winsock does not tell how long a datagram it cut was.
    EXPECT_EQ(received.length, c.truncated ? kCapacity + 1 : c.length);
#else
    EXPECT_EQ(received.length, c.length);
#endif
    EXPECT_EQ(received.truncated, c.truncated);
    EXPECT_EQ(received.sender, from_);
    EXPECT_EQ(in[kCapacity], 0) << "wrote past the capacity";
    if (!c.truncated) {
      EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    }
  }
}

// Every length in one batch: each message reports its own length and truncation, and a truncated
// datagram spills into no neighbour.
TEST_F(LoopbackPair, BatchReportsFullLengthAndTruncationOfEachDatagram) {
  struct Case {
    std::size_t length;
    bool truncated;
  };
  constexpr std::size_t kCapacity = 1001;
  const std::vector<Case> cases = {{1002, true},  {0, false},    {1, false},
                                   {1001, false}, {65507, true}, {400, false}};
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    sent.emplace_back(cases[i].length, static_cast<std::uint8_t>(0x10 + i));
    ASSERT_FALSE(sender_.send_to(sent[i].data(), sent[i].size(), to_));
  }
  net::DatagramBatch batch(16, kCapacity);
  std::size_t next = 0;
  while (next < cases.size()) {
    ASSERT_FALSE(batch.receive(receiver_));
    ASSERT_GT(batch.size(), 0u);
    if (kBatched) {
      EXPECT_EQ(batch.size(), cases.size()) << "all were waiting: one call takes all";
    }
    for (std::size_t i = 0; i < batch.size() && next < cases.size(); ++i, ++next) {
      const Case c = cases[next];
      SCOPED_TRACE(c.length);
      const std::size_t reported = c.truncated && !kBatched ? kCapacity + 1 : c.length;
      EXPECT_EQ(batch.received(i).length, reported);
      EXPECT_EQ(batch.received(i).truncated, c.truncated);
      EXPECT_EQ(batch.received(i).sender, from_);
      const auto kept = static_cast<std::ptrdiff_t>(std::min(c.length, kCapacity));
      EXPECT_TRUE(std::equal(sent[next].begin(), sent[next].begin() + kept, batch.data(i)));
    }
  }
}

// More datagrams waiting than the batch holds: they come in order over several calls, none lost.
TEST_F(LoopbackPair, BatchTakesAtMostItsCapacityPerCallInOrder) {
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_FALSE(sender_.send_to(&i, 1, to_));
  net::DatagramBatch batch(2, 16);
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> order;
  while (order.size() < 5) {
    ASSERT_FALSE(batch.receive(receiver_));
    sizes.push_back(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) order.push_back(batch.data(i)[0]);
  }
  const std::vector<std::size_t> expected_sizes =
      kBatched ? std::vector<std::size_t>{2, 2, 1} : std::vector<std::size_t>(5, 1);
  EXPECT_EQ(sizes, expected_sizes);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

// A source waits on the socket with a limit, so that its loop can see a request to stop.
TEST_F(LoopbackPair, WaitReadableSaysWhetherADatagramWaitsWithinTheLimit) {
  bool readable = true;
  ASSERT_FALSE(receiver_.wait_readable(std::chrono::milliseconds(50), readable));
  EXPECT_FALSE(readable);
  const std::uint8_t byte = 7;
  ASSERT_FALSE(sender_.send_to(&byte, 1, to_));
  ASSERT_FALSE(receiver_.wait_readable(std::chrono::seconds(10), readable));
  EXPECT_TRUE(readable);
  std::uint8_t buffer[4];
  Received received;
  ASSERT_FALSE(receiver_.receive(buffer, sizeof buffer, received));
  EXPECT_EQ(received.length, 1u);
  ASSERT_FALSE(receiver_.wait_readable(std::chrono::milliseconds(0), readable));
  EXPECT_FALSE(readable);
}

// A receiver that stops only when told waits on the socket and a second descriptor (a pipe
// here), which ends the wait when it becomes readable; Winsock takes none.
TEST_F(LoopbackPair, AWaitWithoutALimitEndsWhenTheOtherDescriptorIsReadable) {
  bool readable = true, also = true;
#ifdef _WIN32
  const net::SysError refused =
      receiver_.wait_readable(std::chrono::milliseconds(-1), readable, 0, also);
  ASSERT_TRUE(refused);
  EXPECT_STREQ(refused.call, "WSAPoll");
#else
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::thread ring([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const char byte = 1;
    EXPECT_EQ(::write(pipe_ends[1], &byte, 1), 1);
  });
  ASSERT_FALSE(receiver_.wait_readable(std::chrono::seconds(10), readable, pipe_ends[0], also));
  ring.join();
  EXPECT_FALSE(readable);
  EXPECT_TRUE(also);
  // Both at once: each says so.
  const std::uint8_t datagram = 7;
  ASSERT_FALSE(sender_.send_to(&datagram, 1, to_));
  ASSERT_FALSE(receiver_.wait_readable(std::chrono::seconds(10), readable, pipe_ends[0], also));
  EXPECT_TRUE(readable);
  EXPECT_TRUE(also);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
#endif
}

TEST(DatagramBatch, ReceiveOnAClosedSocketFailsWithTheCallsName) {
  UdpSocket closed;
  net::DatagramBatch batch(4, 16);
  const net::SysError error = batch.receive(closed);
  ASSERT_TRUE(error);
  EXPECT_STREQ(error.call, kBatchCall);
  EXPECT_EQ(error.code, kNotASocket);
  EXPECT_EQ(batch.size(), 0u);
}

// A datagram read long after it came still tells when it came, through either receive.
TEST_F(LoopbackPair, ArrivalIsWhenTheDatagramCameNotWhenItWasRead) {
  using Clock = net::ArrivalClock;
  constexpr auto kClockPairing = std::chrono::milliseconds(1);
  const std::uint8_t datagram = 1;
#ifndef _WIN32
  // Linux starts stamping arrivals for the whole system a moment after the first socket asks
  // for it (work deferred to a kernel thread), and stamps what came before when it is read:
  // wait until a datagram that waited 20 ms says so.
  std::array<std::uint8_t, 16> probe{};
  bool stamping = false;
  for (int attempt = 0; attempt < 100 && !stamping; ++attempt) {
    ASSERT_FALSE(sender_.send_to(&datagram, 1, to_));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Received r;
    ASSERT_FALSE(receiver_.receive(probe.data(), probe.size(), r));
    stamping = Clock::now() - r.arrival >= std::chrono::milliseconds(20);
  }
  ASSERT_TRUE(stamping) << "the kernel never stamped an arrival";
#endif
  const Clock::time_point before = Clock::now();
  const net::MonotonicClock::time_point before_monotonic = net::MonotonicClock::now();
  ASSERT_FALSE(sender_.send_to(&datagram, 1, to_));
  ASSERT_FALSE(sender_.send_to(&datagram, 1, to_));
  const net::MonotonicClock::time_point sent_monotonic = net::MonotonicClock::now();
  const Clock::time_point sent = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::array<std::uint8_t, 16> in{};
  Received single;
  ASSERT_FALSE(receiver_.receive(in.data(), in.size(), single));
  net::DatagramBatch batch(4, 16);
  ASSERT_FALSE(batch.receive(receiver_));
  ASSERT_EQ(batch.size(), 1u);
  const Clock::time_point read = Clock::now();
  const net::MonotonicClock::time_point read_monotonic = net::MonotonicClock::now();
  for (const Received& r : {single, batch.received(0)}) {
#ifdef _WIN32
    // Winsock stamps nothing: the read stands for the arrival.
    EXPECT_GE(r.arrival, sent + std::chrono::milliseconds(300));
    EXPECT_LE(r.arrival, read);
    EXPECT_GE(r.monotonic_arrival, sent_monotonic + std::chrono::milliseconds(300));
    EXPECT_LE(r.monotonic_arrival, read_monotonic);
#else
    EXPECT_GE(r.arrival, before);
    EXPECT_LE(r.arrival, sent);
    // The same arrival on the monotonic clock, for the rules about time. Placed through the wall
    // clock, it moves with any step of that clock while the datagram waited and with the moment
    // between the two clocks' reads (a loaded CI machine once placed one 6.5 us late): a
    // millisecond allows for both, and is far from the 300 ms of a placement at the read.
    EXPECT_GE(r.monotonic_arrival, before_monotonic - kClockPairing);
    EXPECT_LE(r.monotonic_arrival, sent_monotonic + kClockPairing);
#endif
  }
  // The second datagram was queued after the first.
  EXPECT_GE(batch.received(0).monotonic_arrival, single.monotonic_arrival);
  (void)before;
  (void)read;
  (void)before_monotonic;
  (void)read_monotonic;
  (void)kClockPairing;
}

TEST_F(LoopbackPair, EachDatagramCarriesTheKernelsDropCount) {
#ifdef _WIN32
  GTEST_SKIP() << "Winsock does not report datagrams it dropped";
#endif
  // Room for about 14 datagrams of 1001 bytes: Linux books twice the size asked for and a
  // datagram takes about 2.3 KB of it.
  int granted = 0;
  ASSERT_FALSE(receiver_.request_receive_buffer(1 << 14, granted));
  const std::vector<std::uint8_t> datagram(1001, 0x42);
  constexpr std::size_t kBurst = 40;
  for (std::size_t i = 0; i < kBurst; ++i)
    ASSERT_FALSE(sender_.send_to(datagram.data(), datagram.size(), to_));

  // What was queued came before any drop.
  net::DatagramBatch batch(64, 16);
  ASSERT_FALSE(batch.receive(receiver_));
  const std::size_t kept = batch.size();
  ASSERT_LT(kept, kBurst) << "nothing was dropped";
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(batch.received(i).drops, 0u) << i;

  // What comes after carries the count of what was dropped, through either receive.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(sender_.send_to(datagram.data(), 1, to_));
  const std::uint32_t dropped = static_cast<std::uint32_t>(kBurst - kept);
  Received single;
  std::array<std::uint8_t, 16> in{};
  ASSERT_FALSE(receiver_.receive(in.data(), in.size(), single));
  EXPECT_EQ(single.drops, dropped);
  ASSERT_FALSE(batch.receive(receiver_));
  ASSERT_EQ(batch.size(), 2u);
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch.received(i).drops, dropped);
}

TEST_F(LoopbackPair, BindToAPortInUseFailsWithAddressInUse) {
  UdpSocket second;
  ASSERT_FALSE(second.open());
  const net::SysError error = second.bind(to_);
  ASSERT_TRUE(error);
  EXPECT_STREQ(error.call, "bind");
  EXPECT_EQ(error.code, kAddressInUse);
}

// Winsock fails the next receive after a port-unreachable with WSAECONNRESET unless the socket is
// told not to.
TEST_F(LoopbackPair, PortUnreachableDoesNotFailALaterReceive) {
  ASSERT_NO_FATAL_FAILURE(provoke_port_unreachable());
  const std::array<std::uint8_t, 5> datagram{9, 8, 7, 6, 5};
  ASSERT_FALSE(sender_.send_to(datagram.data(), datagram.size(), to_));

  std::array<std::uint8_t, 16> in{};
  Received received;
  const net::SysError error = receiver_.receive(in.data(), in.size(), received);
  ASSERT_FALSE(error) << error.call << " failed with " << error.code;
  EXPECT_EQ(received.length, datagram.size());
  EXPECT_EQ(received.sender, from_);
  EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), in.begin()));
}

// The viewer's receive loop on a real socket: a frame's datagrams, with over-long datagrams among
// them and a port-unreachable report ahead of them, make exactly that frame.
TEST_F(LoopbackPair, FrameReceiverAssemblesAFrameSentOverLoopback) {
  using testing_support::Datagram;
  int granted = 0;
  ASSERT_FALSE(receiver_.request_receive_buffer(1024 * 1024, granted));
  ASSERT_NO_FATAL_FAILURE(provoke_port_unreachable());

  const testing_support::Frame frame = testing_support::numbered_frame(7);
  std::vector<Datagram> datagrams = testing_support::slices(frame);
  datagrams.insert(datagrams.begin() + 38, Datagram(intake::RECEIVE_BUFFER_SIZE + 500, 0x11));
  datagrams.insert(datagrams.begin() + 10, Datagram(1002, 0x22));
  for (const Datagram& d : datagrams) ASSERT_FALSE(sender_.send_to(d.data(), d.size(), to_));

  intake::FrameReceiver frames(receiver_);
  testing_support::Frame out(wire::FRAME_BYTES, 0xEE);
  const net::SysError error = frames.next_frame(out.data());
  ASSERT_FALSE(error) << error.call << " failed with " << error.code;
  EXPECT_TRUE(out == frame);
}

// A datagram longer than UDP over IPv4 can carry is refused for what it is: the error says so,
// and the same socket sends the next datagram.
TEST_F(LoopbackPair, DatagramTooLongToSendIsRefusedAloneAsUnsendable) {
  const std::vector<std::uint8_t> too_long(65508, 0x33), next(10, 0x44);
  const net::SysError error = sender_.send_to(too_long.data(), too_long.size(), to_);
  ASSERT_TRUE(error);
  EXPECT_TRUE(net::is_unsendable_datagram(error.code)) << error.call << " " << error.code;
  EXPECT_FALSE(net::is_transient_send_error(error.code));
  EXPECT_FALSE(net::is_unsendable_datagram(kNotASocket));
  EXPECT_FALSE(net::is_unsendable_datagram(kNetworkUnreachable));
  ASSERT_FALSE(sender_.send_to(next.data(), next.size(), to_));
  std::array<std::uint8_t, 16> in{};
  Received r;
  ASSERT_FALSE(receiver_.receive(in.data(), in.size(), r));
  EXPECT_EQ(r.length, next.size());
}

// A stream rides out what a later send may not meet again, and nothing else; the user reads
// what went wrong in the platform's words.
TEST(SocketErrors, TransientSendErrorsAreToldApartAndNamed) {
  EXPECT_TRUE(net::is_transient_send_error(kNetworkUnreachable));
  EXPECT_TRUE(net::is_transient_send_error(kNoBuffers));
  EXPECT_FALSE(net::is_transient_send_error(kNotASocket));
  EXPECT_FALSE(net::is_transient_send_error(kAddressInUse));
  std::string text = net::error_text(kNetworkUnreachable);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n') << text;
#ifndef _WIN32
  // Wine's FormatMessage knows no Winsock messages; Windows itself and POSIX systems do.
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  EXPECT_NE(text.find("network"), std::string::npos) << text;
#endif
}

TEST(UdpSocket, MoveLeavesTheSourceClosedAndTheTargetOwning) {
  UdpSocket a;
  ASSERT_FALSE(a.open());
  const auto handle = a.native_handle();
  UdpSocket b(std::move(a));
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.native_handle(), handle);
  UdpSocket c;
  ASSERT_FALSE(c.open());
  c = std::move(b);
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(c.native_handle(), handle);
  // A live socket: Winsock has no local address for an unbound one, so bind it first.
  EXPECT_FALSE(c.bind({net::kLoopbackAddress, 0}));
  Endpoint local;
  EXPECT_FALSE(c.local_endpoint(local));
}

TEST(UdpSocket, ReceiveBufferRequestReportsWhatWasGranted) {
  UdpSocket s;
  ASSERT_FALSE(s.open());
  int granted = 0;
  ASSERT_FALSE(s.request_receive_buffer(4 * 1024 * 1024, granted));
#ifdef _WIN32
  // Windows books what it is asked for.
  EXPECT_EQ(granted, 4 * 1024 * 1024);
#else
  // Linux books twice the size asked for; a privileged process may pass net.core.rmem_max.
  if (geteuid() == 0)
    EXPECT_EQ(granted, 8 * 1024 * 1024);
  else
    EXPECT_GT(granted, 0);
#endif
}

// Placing the kernel's wall-clock stamps on the monotonic clock, with the two clocks read as
// given: the wall clock stepped either way, between reads or while a datagram waits.
class ArrivalTimelineTest : public ::testing::Test {
 protected:
  using Wall = net::ArrivalClock::time_point;
  using Monotonic = net::MonotonicClock::time_point;

  // Both clocks go on by `by`.
  void pass(std::chrono::milliseconds by) {
    clocks_.wall += by;
    clocks_.monotonic += by;
  }
  Monotonic at(std::chrono::milliseconds since_start) const { return kStart + since_start; }

  static constexpr Monotonic kStart = Monotonic{} + std::chrono::hours(2);
  net::ArrivalTimeline timeline_;
  net::ClockReading clocks_{Wall{} + std::chrono::seconds(1700000000), kStart};
};

TEST_F(ArrivalTimelineTest, StampIsPlacedByTheOffsetOfTheClocksAtTheRead) {
  using namespace std::chrono_literals;
  pass(100ms);
  // Read 30 ms and 10 ms after they came.
  EXPECT_EQ(timeline_.place(clocks_.wall - 30ms, clocks_), at(70ms));
  EXPECT_EQ(timeline_.place(clocks_.wall - 10ms, clocks_), at(90ms));
  // Without a stamp, the read.
  EXPECT_EQ(timeline_.place(clocks_), at(100ms));
}

TEST_F(ArrivalTimelineTest, ClockSetBackOrForwardBetweenReadsCostsNoTime) {
  using namespace std::chrono_literals;
  for (const std::chrono::seconds step : {-3600s, -3s, 3s, 3600s}) {
    net::ArrivalTimeline timeline;
    net::ClockReading clocks{Wall{} + std::chrono::seconds(1700000000), kStart};
    EXPECT_EQ(timeline.place(clocks.wall, clocks), kStart);
    timeline.emptied(clocks);
    clocks.wall += step;
    // 500 ms later on both clocks, read 20 ms after it came.
    clocks.wall += 500ms;
    clocks.monotonic += 500ms;
    EXPECT_EQ(timeline.place(clocks.wall - 20ms, clocks), kStart + 480ms) << step.count();
  }
}

TEST_F(ArrivalTimelineTest, ClockSetBackWhileADatagramWaitsPlacesItNoLaterThanItsRead) {
  using namespace std::chrono_literals;
  const Wall stamp = clocks_.wall;
  clocks_.wall -= 1h;
  pass(50ms);
  // Taken at its word, it came an hour after it was read.
  EXPECT_EQ(timeline_.place(stamp, clocks_), at(50ms));
  // A datagram that came after the step, queued behind it.
  pass(10ms);
  EXPECT_EQ(timeline_.place(clocks_.wall - 5ms, clocks_), at(55ms));
}

TEST_F(ArrivalTimelineTest, ClockSetForwardWhileADatagramWaitsPlacesItNoEarlierThanTheQueue) {
  using namespace std::chrono_literals;
  // A read that emptied the queue: whatever is read later came after it.
  pass(200ms);
  timeline_.emptied(clocks_);
  const Wall stamp = clocks_.wall + 100ms;
  clocks_.wall += 1h;
  pass(300ms);
  // Taken at its word, it came an hour before the read, long before the queue was emptied.
  EXPECT_EQ(timeline_.place(stamp, clocks_), at(200ms));
  // Without the emptied queue, no earlier than the datagram ahead of it.
  net::ArrivalTimeline backlog;
  EXPECT_EQ(backlog.place(clocks_.wall - 50ms, clocks_), at(450ms));
  EXPECT_EQ(backlog.place(stamp, clocks_), at(450ms));
}

TEST_F(ArrivalTimelineTest, StampsFarOffStayInRange) {
  using namespace std::chrono_literals;
  pass(1s);
  // Before anything was read, the earliest is the monotonic clock's own start.
  EXPECT_EQ(timeline_.place(Wall{}, clocks_), Monotonic{});
  EXPECT_EQ(timeline_.place(Wall::min(), clocks_), Monotonic{});
  EXPECT_EQ(timeline_.place(Wall::max(), clocks_), at(1s));
  EXPECT_EQ(timeline_.place(Wall::min(), clocks_), at(1s));
}

}  // namespace
