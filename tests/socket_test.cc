/*
 * Checks the UDP socket wrapper and the batched receive against the kernel's own loopback, with no
 * mocks. Most tests use a fixture that binds two sockets to ports the kernel picks, sends from one
 * and reads at the other, one datagram a call or many. Calls report failure through an error that
 * converts to true and names the system call, so EXPECT_FALSE means success. Loopback datagrams
 * are queued by the time a send returns, so the tests can send first and then receive on the same
 * thread.
 */
#include "intake/socket.h"

#include "intake/datagram_batch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

using net::Endpoint;
using net::Received;
using net::UdpSocket;

// The sender is bound as well, though sending doesn't require it, so that its address is known in
// `from_` and can be compared with the one reported for each datagram.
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

  UdpSocket receiver_, sender_;
  Endpoint to_, from_;
};

TEST_F(LoopbackPair, ReportsFullLengthAndTruncationOfEveryDatagramSize) {
  struct Case {
    std::size_t length;
    bool truncated;
  };
  // 1001 and 1002 lie on either side of the capacity, and 65507 is the largest UDP payload over
  // IPv4.
  constexpr std::size_t kCapacity = 1001;
  for (const Case c : {Case{0, false}, Case{1, false}, Case{1001, false}, Case{1002, true},
                       Case{2000, true}, Case{65507, true}}) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> out(c.length, 0x5A);
    // The last byte differs from the rest, so a copy that loses or misplaces the end is noticed.
    if (!out.empty()) out.back() = 0xA5;
    ASSERT_FALSE(sender_.send_to(out.data(), out.size(), to_));
    // One byte more than the capacity passed on; it must still be zero afterwards.
    std::vector<std::uint8_t> in(kCapacity + 1, 0);
    Received received;
    ASSERT_FALSE(receiver_.receive(in.data(), kCapacity, received));
    EXPECT_EQ(received.length, c.length);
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
    // Datagram i is filled with 0x10 + i, so bytes spilling from a truncated one into the next
    // slot would differ from what is expected there.
    sent.emplace_back(cases[i].length, static_cast<std::uint8_t>(0x10 + i));
    ASSERT_FALSE(sender_.send_to(sent[i].data(), sent[i].size(), to_));
  }
  net::DatagramBatch batch(16, kCapacity);
  ASSERT_FALSE(batch.receive(receiver_));
  ASSERT_EQ(batch.size(), cases.size()) << "all were waiting, so one call takes them all";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].length);
    EXPECT_EQ(batch.received(i).length, cases[i].length);
    EXPECT_EQ(batch.received(i).truncated, cases[i].truncated);
    EXPECT_EQ(batch.received(i).sender, from_);
    // For the datagram of 65507 bytes only the first 1001 can be compared.
    const std::size_t kept = std::min(cases[i].length, kCapacity);
    EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].begin() + static_cast<std::ptrdiff_t>(kept),
                           batch.data(i)));
  }
}

// More datagrams waiting than the batch holds: they come in order over several calls, none lost.
TEST_F(LoopbackPair, BatchTakesAtMostItsCapacityPerCallInOrder) {
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_FALSE(sender_.send_to(&i, 1, to_));
  net::DatagramBatch batch(2, 16);
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> order;
  // Five datagrams in batches of two come as 2, 2 and 1: the last call returns with a partly
  // filled batch instead of waiting for more.
  while (order.size() < 5) {
    ASSERT_FALSE(batch.receive(receiver_));
    sizes.push_back(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) order.push_back(batch.data(i)[0]);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST(DatagramBatch, ReceiveOnAClosedSocketFailsWithTheCallsName) {
  // Never opened, so the kernel is handed an invalid descriptor and answers EBADF. The batch must
  // then be empty.
  UdpSocket closed;
  net::DatagramBatch batch(4, 16);
  const net::SysError error = batch.receive(closed);
  ASSERT_TRUE(error);
  EXPECT_STREQ(error.call, "recvmmsg");
  EXPECT_EQ(error.code, EBADF);
  EXPECT_EQ(batch.size(), 0u);
}

TEST_F(LoopbackPair, BindToAPortInUseFailsWithAddressInUse) {
  UdpSocket second;
  ASSERT_FALSE(second.open());
  // `receiver_` from the fixture still holds this address.
  const net::SysError error = second.bind(to_);
  ASSERT_TRUE(error);
  EXPECT_STREQ(error.call, "bind");
  EXPECT_EQ(error.code, EADDRINUSE);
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
  // `c` already owns a socket here, so the assignment has to replace a live descriptor, unlike the
  // move construction above.
  c = std::move(b);
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(c.native_handle(), handle);
  Endpoint local;
  // Shows that the descriptor is still open after both moves, not just the same number.
  EXPECT_FALSE(c.local_endpoint(local));
}

TEST(UdpSocket, ReceiveBufferRequestReportsWhatWasGranted) {
  UdpSocket s;
  ASSERT_FALSE(s.open());
  int granted = 0;
  ASSERT_FALSE(s.request_receive_buffer(4 * 1024 * 1024, granted));
  // Linux books twice the size asked for; a privileged process may pass net.core.rmem_max.
  if (geteuid() == 0)
    EXPECT_EQ(granted, 8 * 1024 * 1024);
  else
    EXPECT_GT(granted, 0);
}

}  // namespace
