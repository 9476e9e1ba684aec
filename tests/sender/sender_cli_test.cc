// The real frame-sender binary: its command line, and what it puts on the wire, received on a
// loopback socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "common/capture_file.h"
#include "common/udp_packet.h"
#include "common/udp_table.h"
#include "net/socket.h"
#include "sender/fault_injector.h"
#include "support/command.h"
#include "support/error_line.h"
#include "support/isolation.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandResult;
using testing_support::run_command;

CommandResult sender(std::vector<std::string> args, bool err_on_terminal = false) {
  args.insert(args.begin(), FRAME_SENDER_PATH);
  return run_command(args, err_on_terminal);
}

struct BadArguments {
  std::string name;
  std::vector<std::string> args;
  std::string message;  // part of the one line on standard error
};

void PrintTo(const BadArguments& c, std::ostream* out) { *out << c.name; }

class SenderArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(SenderArguments, GetOneErrorLineAndStatusTwo) {
  const BadArguments& c = GetParam();
  EXPECT_TRUE(testing_support::refused(sender(c.args), 2, "frame-sender", c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderArguments,
    ::testing::Values(
        BadArguments{"UnknownOption", {"--colour"}, "not expected: --colour"},
        BadArguments{"StrayWord", {"now"}, "not expected: now"},
        BadArguments{"RateZero", {"--fps", "0"}, "--fps: Value 0 not in range"},
        BadArguments{"RateNegative", {"--fps", "-30"}, "--fps: Value -30 not in range"},
        BadArguments{"RateNotANumber", {"--fps", "fast"}, "--fps"},
        BadArguments{"RateMissing", {"--fps"}, "--fps"},
        BadArguments{"FramesNegative", {"--frames", "-1"}, "--frames: Value -1 is negative"},
        BadArguments{"FramesPast64Bits",
                     {"--frames", "18446744073709551616"},
                     "--frames: Value 18446744073709551616 is too large"},
        BadArguments{"FramesFarPast64Bits",
                     {"--frames", "99999999999999999999999"},
                     "--frames: Value 99999999999999999999999 is too large"},
        BadArguments{"PortZero", {"--port", "0"}, "--port: Value 0 not in range 1 to 65535"},
        BadArguments{"PortTooHigh", {"--port", "65536"}, "--port: Value 65536 not in range"},
        BadArguments{"DropAboveOne", {"--drop", "1.5"}, "--drop: Value 1.5 not in range"},
        BadArguments{"DuplicateNegative", {"--duplicate", "-0.1"}, "--duplicate"},
        BadArguments{"ReorderNotANumber", {"--reorder", "often"}, "--reorder"},
        BadArguments{
            "MalformedAboveOne", {"--malformed", "2"}, "--malformed: Value 2 not in range"},
        BadArguments{
            "PayloadTooLarge", {"--payload", "1001"}, "--payload: Value 1001 not in range"},
        BadArguments{"HeaderTooLarge", {"--header", "256"}, "--header: Value 256 not in range"},
        BadArguments{"SeedNegative", {"--seed", "-1"}, "--seed"},
        BadArguments{"UnknownPattern", {"--pattern", "plaid"}, "unknown pattern 'plaid'"},
        BadArguments{"SolidTooLong", {"--pattern", "solid:0x12345"}, "unknown pattern"},
        BadArguments{"TwoSources", {"--pattern", "bars", "--camera", "0"}, "excludes"},
        BadArguments{"LoopWithoutVideo", {"--loop"}, "--loop requires --video"},
        BadArguments{"MissingImage",
                     {"--image", "/nonexistent/picture.png"},
                     "File does not exist: /nonexistent/picture.png"},
        BadArguments{"ImageThatIsNoImage",
                     {"--image", "/etc/hostname"},
                     "cannot read an image from /etc/hostname"},
        BadArguments{"MissingVideo", {"--video", "/nonexistent/clip.mp4"}, "File does not exist"},
        BadArguments{
            "VideoThatIsNoVideo", {"--video", "/etc/hostname"}, "cannot open video /etc/hostname"},
        BadArguments{"DirectoryAsVideo", {"--video", "/tmp"}, "directory"},
        BadArguments{"CameraThatIsNotThere", {"--camera", "63"}, "cannot open camera 63"},
        BadArguments{"ReplayMissing",
                     {"--replay", "/nonexistent/stream.pcap"},
                     "File does not exist: /nonexistent/stream.pcap"},
        BadArguments{"ReplayOfNoCapture",
                     {"--replay", "/etc/hostname"},
                     "cannot read capture /etc/hostname"},
        BadArguments{
            "ReplayAndPattern", {"--replay", "/etc/hostname", "--pattern", "bars"}, "excludes"},
        BadArguments{"ReplayAndFaults", {"--replay", "/etc/hostname", "--drop", "0.1"}, "excludes"},
        BadArguments{"ReplaySwapped", {"--replay", "/etc/hostname", "--swap-bytes"}, "excludes"},
        BadArguments{"UnknownHost",
                     {"--host", "no-such-host.invalid"},
                     "cannot resolve host 'no-such-host.invalid'"},
        BadArguments{"BindToAName",
                     {"--bind", "localhost"},
                     "--bind: 'localhost' is not an IPv4 address with an optional port 1-65535"},
        BadArguments{"BindPartOutOfRange", {"--bind", "127.0.0.256"}, "'127.0.0.256' is not"},
        BadArguments{"BindShortenedAddress", {"--bind", "127.1"}, "'127.1' is not"},
        BadArguments{"BindLeadingZero", {"--bind", "127.0.0.02"}, "'127.0.0.02' is not"},
        BadArguments{"BindFiveParts", {"--bind", "127.0.0.2.5"}, "'127.0.0.2.5' is not"},
        BadArguments{"BindPortZero", {"--bind", "127.0.0.2:0"}, "'127.0.0.2:0' is not"},
        BadArguments{"BindPortTooHigh", {"--bind", "127.0.0.2:65536"}, "'127.0.0.2:65536' is not"},
        BadArguments{"BindEmptyPort", {"--bind", "127.0.0.2:"}, "'127.0.0.2:' is not"},
        // 192.0.2.0/24 is for documentation: never an address of this machine.
        BadArguments{"BindToAnotherMachinesAddress",
                     {"--bind", "192.0.2.1", "--frames", "1"},
                     "--bind 192.0.2.1: bind failed: Cannot assign requested address"},
        BadArguments{"BindReplayToAPort",
                     {"--replay", "/etc/hostname", "--bind", "127.0.0.2:5000"},
                     "--bind with --replay takes an address without a port"}),
    [](const auto& p) { return p.param.name; });

// `args` for the sender run with the system call `call` failing with `error` (see
// with_failing_call.cc).
CommandResult sender_with_failing(const std::string& call, int error,
                                  std::vector<std::string> args) {
  args.insert(args.begin(),
              {WITH_FAILING_CALL_PATH, call, std::to_string(error), FRAME_SENDER_PATH});
  return run_command(args);
}

TEST(SenderFailure, ASocketThatCannotBeMadeEndsTheRunWithTheCallAndStatusOne) {
  EXPECT_TRUE(testing_support::refused(sender_with_failing("socket", EMFILE, {"--frames", "1"}), 1,
                                       "frame-sender",
                                       "socket failed: Too many open files (error 24)"));
}

// A send refused for good, unlike a network that comes and goes: the run ends with the call and
// the system's message, then the summary of what went out.
TEST(SenderFailure, ASendThatFailsForGoodEndsTheRunWithTheCallThenTheSummary) {
  const CommandResult r = sender_with_failing("sendto", EBADF, {"--frames", "3", "--port", "9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("frame-sender: sendto failed: Bad file descriptor (error 9)\nsent 0 frames "
                        "(0 datagrams, 0 bytes) to 127.0.0.1:9",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

TEST(SenderHelp, GoesToStandardOutputWithStatusZero) {
  const CommandResult r = sender({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* text : {"--pattern", "--image",     "--video",   "--loop",       "--camera",
                           "--drop",    "--duplicate", "--reorder", "--payload",    "--header",
                           "--seed",    "--quiet",     "--frames",  "--fps",        "--host",
                           "--port",    "letterboxed", "--replay",  "--swap-bytes", "--bind"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// A socket on an ephemeral port that keeps every datagram the sender sends. It reads them as
// they come, so that none is lost to a small receive buffer (an ordinary user's is 416 KiB,
// about 180 full-size datagrams).
class Receiver {
 public:
  using Datagrams = std::vector<std::vector<std::uint8_t>>;

  explicit Receiver(std::uint32_t address = net::kLoopbackAddress) {
    EXPECT_FALSE(socket_.open());
    EXPECT_FALSE(socket_.bind({address, 0}));
    int granted = 0;
    EXPECT_FALSE(socket_.request_receive_buffer(8 << 20, granted));
    net::Endpoint local;
    EXPECT_FALSE(socket_.local_endpoint(local));
    port_ = local.port;
    reader_ = std::thread([this] { read(); });
  }
  ~Receiver() { stop(); }
  std::string port() const { return std::to_string(port_); }
  std::uint16_t port_number() const { return port_; }
  // Who sent each datagram that take() returned, in the same order.
  std::vector<net::Endpoint> senders;

  // Everything that has arrived, once 200 ms passed without a datagram.
  Datagrams take() {
    for (std::size_t seen = count(); std::this_thread::sleep_for(200ms), count() != seen;)
      seen = count();
    stop();
    return datagrams_;
  }

  std::size_t count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_.size();
  }

  // Datagrams the kernel dropped for the socket because its buffer was full.
  std::uint64_t kernel_drops() const {
    const auto sockets = tool::udp_sockets_on(port_);
    EXPECT_TRUE(sockets && sockets->size() == 1) << "the kernel does not list the socket";
    return sockets && !sockets->empty() ? sockets->front().drops : 0;
  }

 private:
  void read() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    std::vector<std::uint8_t> buffer(65536);  // room for the largest datagram
    while (!stopping_) {
      if (poll(&p, 1, 20) != 1) continue;
      net::Received r;
      if (socket_.receive(buffer.data(), buffer.size(), r)) break;
      const std::lock_guard<std::mutex> lock(mutex_);
      datagrams_.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(r.length));
      senders.push_back(r.sender);
    }
  }

  void stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }

  net::UdpSocket socket_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  Datagrams datagrams_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// What a sender run put on the wire.
struct Capture {
  CommandResult result;
  Receiver::Datagrams datagrams;
  std::string port;
};

// Runs the sender with `args` and the --port of a fresh receiver, and keeps what arrived. What the
// sender put on the wire is known only from a run in which the kernel dropped nothing, so a run
// with drops (a busy machine and an ordinary user's small buffer) is tried again, a few times.
Capture capture(std::vector<std::string> args) {
  for (int attempt = 1;; ++attempt) {
    Receiver receiver;
    auto with_port = args;
    with_port.insert(with_port.end(), {"--port", receiver.port()});
    Capture c{sender(with_port), receiver.take(), receiver.port()};
    const std::uint64_t dropped = receiver.kernel_drops();
    if (dropped == 0 || attempt == 5) {
      EXPECT_EQ(dropped, 0u) << "the kernel dropped datagrams in every run";
      return c;
    }
  }
}

TEST(SenderStream, SendsEachFrameAsThe39DatagramsOfTheFormat) {
  const Capture c =
      capture({"--fps", "200", "--frames", "3", "--pattern", "solid:0x07E0", "--header", "90"});
  const CommandResult& r = c.result;
  ASSERT_EQ(r.status, 0) << r.err;
  const auto& datagrams = c.datagrams;
  ASSERT_EQ(datagrams.size(), 3u * wire::SLICE_COUNT);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const auto& d = datagrams[i];
    const bool last = i % wire::SLICE_COUNT == wire::SLICE_COUNT - 1;
    ASSERT_EQ(d.size(), last ? wire::LAST_SLICE_READ_LIMIT : wire::FULL_SLICE_READ_LIMIT) << i;
    EXPECT_EQ(d[0], 90) << i;
    for (std::size_t b = 1; b < d.size(); b += 2) {
      ASSERT_EQ(d[b], 0xE0) << "datagram " << i << " byte " << b;
      ASSERT_EQ(d[b + 1], 0x07) << "datagram " << i << " byte " << b;
    }
  }
  EXPECT_EQ(r.err, "sent 3 frames (117 datagrams, 115317 bytes) to 127.0.0.1:" + c.port +
                       r.err.substr(r.err.find(" in ")));
}

TEST(SenderStream, SwappedBytesGoOutHighByteFirst) {
  Receiver receiver;
  const CommandResult r = sender(
      {"--port", receiver.port(), "--frames", "1", "--pattern", "solid:0x07E0", "--swap-bytes"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto datagrams = receiver.take();
  ASSERT_EQ(datagrams.size(), std::size_t{wire::SLICE_COUNT});
  for (const auto& d : datagrams)
    for (std::size_t b = 1; b < d.size(); b += 2) {
      ASSERT_EQ(d[b], 0x07) << b;
      ASSERT_EQ(d[b + 1], 0xE0) << b;
    }
}

TEST(SenderReplay, SendsTheCapturesDatagramsForThePortInTimeFromASocketPerSender) {
  Receiver receiver;
  char path[] = "/tmp/replay-XXXXXX.pcap";
  const int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  const net::Endpoint a{0x0a000007, 40000}, b{0x0a000008, 40000};
  struct Entry {
    net::Endpoint from;
    std::uint16_t port;
    int at_ms;
    std::size_t length;
    std::size_t kept;
  };
  const std::uint16_t port = receiver.port_number();
  const std::vector<Entry> entries{{a, port, 0, 1001, 1001}, {a, port, 0, 1001, 1001},
                                   {b, port, 100, 401, 401}, {a, 9, 150, 1001, 1001},
                                   {a, port, 300, 0, 0},     {a, port, 300, 1001, 10}};
  {
    capture::CaptureWriter writer(path);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::vector<std::uint8_t> bytes(entries[i].kept, static_cast<std::uint8_t>(i + 1));
      capture::Datagram d;
      d.from = entries[i].from;
      d.to = {0x0a000001, entries[i].port};
      d.time = capture::Time{} + std::chrono::seconds(1700000000) +
               std::chrono::milliseconds(entries[i].at_ms);
      d.length = entries[i].length;
      d.kept = entries[i].kept;
      d.data = bytes.data();
      writer.write(d);
    }
    writer.close();
  }
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = sender({"--replay", path, "--port", receiver.port()});
  const auto took = std::chrono::steady_clock::now() - start;
  unlink(path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("replayed 5 datagrams (3404 bytes, 0 frames) from ", 0), 0u) << r.err;
  // The last datagrams were due 300 ms after the first.
  EXPECT_GE(took, std::chrono::milliseconds(290));

  const auto datagrams = receiver.take();
  ASSERT_EQ(datagrams.size(), 5u);
  const std::vector<std::size_t> sent{0, 1, 2, 4, 5};  // the datagram for port 9 stays
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Entry& e = entries[sent[i]];
    ASSERT_EQ(datagrams[i].size(), e.length) << i;
    for (std::size_t j = 0; j < e.length; ++j)
      ASSERT_EQ(datagrams[i][j], j < e.kept ? sent[i] + 1 : 0) << "datagram " << i << " byte " << j;
  }
  // One socket per recorded sender.
  EXPECT_EQ(receiver.senders[0], receiver.senders[1]);
  EXPECT_NE(receiver.senders[0], receiver.senders[2]);
  EXPECT_EQ(receiver.senders[0], receiver.senders[3]);
  EXPECT_EQ(receiver.senders[0], receiver.senders[4]);
}

// The capturing host's clock set back an hour and then forward a day: the replay neither sits
// out the day nor sends the hour's datagrams at once out of their timing. A record whose UDP
// length (65535) runs past its packet is skipped and counted, not sent as 65527 bytes, and the
// replay goes on.
TEST(SenderReplay, RidesOutClockStepsAndSkipsDamagedRecords) {
  Receiver receiver;
  const testing_support::TempFolder folder("replay-steps");
  const std::string path = folder.file("steps.pcap");
  using namespace std::chrono_literals;
  const capture::Time t0 = capture::Time{} + 1700000000s;
  struct Entry {
    capture::Time at;
    std::size_t length;
  };
  const std::vector<Entry> entries{{t0, 1001},
                                   {t0 + 100ms, 401},
                                   {t0 - 1h + 0ms, 1001},  // set back: due at once
                                   {t0 - 1h + 100ms, 1001},
                                   {t0 + 24h, 1001},         // set forward: due 3 s later
                                   {t0 + 24h + 10ms, 1001},  // damaged below
                                   {t0 + 24h + 100ms, 401}};
  std::streamoff damaged = 24;  // where the damaged record starts
  {
    capture::CaptureWriter writer(path);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::vector<std::uint8_t> bytes(entries[i].length, static_cast<std::uint8_t>(i + 1));
      capture::Datagram d;
      d.from = {0x0a000007, 40000};
      d.to = {0x0a000001, receiver.port_number()};
      d.time = entries[i].at;
      d.length = d.kept = bytes.size();
      d.data = bytes.data();
      writer.write(d);
      if (i < 5) damaged += static_cast<std::streamoff>(16 + 28 + bytes.size());
    }
    writer.close();
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(damaged + 16 + 24);  // its UDP length, after the record header, IP and ports
    file.write("\xff\xff", 2);
  }
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = sender({"--replay", path, "--port", receiver.port()});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("replayed 6 datagrams (4806 bytes, 0 frames, 1 damaged record skipped) "
                        "from ",
                        0),
            0u)
      << r.err;
  // 100 ms, nothing for the hour back, 100 ms, 3 s for the day forward, 100 ms.
  EXPECT_GE(took, 3290ms);
  EXPECT_LT(took, 20s);
  const auto datagrams = receiver.take();
  ASSERT_EQ(datagrams.size(), 6u);
  const std::vector<std::size_t> sent{0, 1, 2, 3, 4, 6};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(datagrams[i].size(), entries[sent[i]].length) << i;
    EXPECT_EQ(datagrams[i].front(), sent[i] + 1) << i;
  }
}

// A port on `address` that no socket holds at the moment.
std::uint16_t free_port(std::uint32_t address) {
  net::UdpSocket probe;
  EXPECT_FALSE(probe.open());
  EXPECT_FALSE(probe.bind({address, 0}));
  net::Endpoint local;
  EXPECT_FALSE(probe.local_endpoint(local));
  return local.port;
}

struct BindCase {
  std::string name;
  std::uint32_t address;
  bool with_port;  // false: the system chooses the port
};

void PrintTo(const BindCase& c, std::ostream* out) { *out << c.name; }

class SenderBind : public ::testing::TestWithParam<BindCase> {};

TEST_P(SenderBind, EveryDatagramComesFromTheGivenAddress) {
  const BindCase& c = GetParam();
  const std::string address = capture::address_text(c.address);
  const std::uint16_t port = c.with_port ? free_port(c.address) : 0;
  Receiver receiver(net::kAnyAddress);
  const CommandResult r =
      sender({"--bind", c.with_port ? address + ":" + std::to_string(port) : address, "--port",
              receiver.port(), "--fps", "200", "--frames", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(receiver.take().size(), 2u * wire::SLICE_COUNT);
  ASSERT_FALSE(receiver.senders.empty());
  for (const net::Endpoint& from : receiver.senders) {
    ASSERT_EQ(from.address, c.address);
    if (c.with_port) {
      ASSERT_EQ(from.port, port);
    }
  }
  // One socket for the whole run.
  EXPECT_EQ(std::count(receiver.senders.begin(), receiver.senders.end(), receiver.senders[0]),
            static_cast<std::ptrdiff_t>(receiver.senders.size()));
}

INSTANTIATE_TEST_SUITE_P(Addresses, SenderBind,
                         ::testing::Values(BindCase{"AddressAndPort", 0x7f000002, true},
                                           BindCase{"AddressOnly", 0x7f000003, false}),
                         [](const auto& p) { return p.param.name; });

TEST(SenderBind, APortHeldByAnotherSocketIsRefused) {
  net::UdpSocket holder;
  ASSERT_FALSE(holder.open());
  ASSERT_FALSE(holder.bind({0x7f000002, 0}));
  net::Endpoint held;
  ASSERT_FALSE(holder.local_endpoint(held));
  const std::string where = "127.0.0.2:" + std::to_string(held.port);
  const CommandResult r = sender({"--bind", where, "--frames", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "frame-sender: --bind " + where + ": bind failed: Address already in use (error 98)\n");
}

TEST(SenderBind, ReplaysFromTheGivenAddress) {
  Receiver receiver(net::kAnyAddress);
  const testing_support::TempFolder folder("sender-bind-replay");
  const std::string path = folder.file("two.pcap");
  {
    capture::CaptureWriter writer(path);
    const std::vector<std::uint8_t> bytes(401, 7);
    for (const std::uint32_t from : {0x0a000007u, 0x0a000008u}) {
      capture::Datagram d;
      d.from = {from, 40000};
      d.to = {0x0a000001, receiver.port_number()};
      d.length = d.kept = bytes.size();
      d.data = bytes.data();
      writer.write(d);
    }
    writer.close();
  }
  const CommandResult r =
      sender({"--replay", path, "--port", receiver.port(), "--bind", "127.0.0.3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(receiver.take().size(), 2u);
  ASSERT_EQ(receiver.senders.size(), 2u);
  EXPECT_EQ(receiver.senders[0].address, 0x7f000003u);
  EXPECT_EQ(receiver.senders[1].address, 0x7f000003u);
  // Still a socket per recorded sender.
  EXPECT_NE(receiver.senders[0].port, receiver.senders[1].port);
}

TEST(SenderStream, ShortPayloadsShortenTheFullSlices) {
  const Capture c = capture({"--frames", "1", "--payload", "500"});
  ASSERT_EQ(c.result.status, 0) << c.result.err;
  const auto& datagrams = c.datagrams;
  ASSERT_EQ(datagrams.size(), std::size_t{wire::SLICE_COUNT});
  for (int i = 0; i < wire::FULL_SLICE_COUNT; ++i) EXPECT_EQ(datagrams[i].size(), 501u) << i;
  EXPECT_EQ(datagrams.back().size(), 401u);
}

TEST(SenderStream, MalformedDatagramsGoOutBetweenTheSlices) {
  Receiver receiver;
  const CommandResult r = sender({"--port", receiver.port(), "--frames", "4", "--fps", "200",
                                  "--malformed", "1", "--seed", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::size_t, int> malformed;
  int slices = 0;
  for (const auto& d : receiver.take()) {
    const bool all_a5 = std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0xA5; });
    if (d.size() == wire::FULL_SLICE_READ_LIMIT || d.size() == wire::LAST_SLICE_READ_LIMIT) {
      EXPECT_FALSE(all_a5);
      ++slices;
    } else {
      EXPECT_TRUE(all_a5) << d.size();
      ++malformed[d.size()];
    }
  }
  // One before every slice; 402 bytes is malformed as well, and never a slice size.
  int total = 0;
  for (const auto& [size, count] : malformed) {
    EXPECT_NE(std::find(sender::kMalformedSizes.begin(), sender::kMalformedSizes.end(), size),
              sender::kMalformedSizes.end())
        << size;
    total += count;
  }
  // An ordinary user's receive buffer (416 KiB) holds six of the 65507-byte datagrams, and a
  // frame's burst has about as many: the kernel may drop some of it even while the test reads,
  // and tells how many.
  const std::uint64_t dropped = receiver.kernel_drops();
  EXPECT_EQ(slices + total + dropped, 2u * 4 * wire::SLICE_COUNT);
  if (dropped == 0) {
    EXPECT_EQ(slices, 4 * wire::SLICE_COUNT);
    EXPECT_EQ(total, 4 * wire::SLICE_COUNT);
  }
  EXPECT_EQ(malformed.size(), sender::kMalformedSizes.size()) << "some size never went out";
  EXPECT_NE(r.err.find("malformed 156"), std::string::npos) << r.err;
}

TEST(SenderStream, ASeedRepeatsTheFaultsOnTheWire) {
  const std::vector<std::string> faults{"--frames",  "20",  "--fps",       "200",
                                        "--drop",    "0.1", "--duplicate", "0.1",
                                        "--reorder", "0.1", "--pattern",   "counter"};
  auto run = [&](const std::string& seed) {
    auto args = faults;
    args.insert(args.end(), {"--seed", seed});
    const Capture c = capture(args);
    EXPECT_EQ(c.result.status, 0) << c.result.err;
    EXPECT_NE(c.result.err.find("dropped"), std::string::npos) << c.result.err;
    EXPECT_NE(c.result.err.find("seed " + seed), std::string::npos) << c.result.err;
    return c.datagrams;
  };
  const auto first = run("7");
  EXPECT_LT(first.size(), 20u * wire::SLICE_COUNT + 40) << "hardly any faults";
  EXPECT_EQ(run("7"), first);
  EXPECT_NE(run("8"), first);
}

// A short video file, written with OpenCV: five frames of red.
class VideoFile {
 public:
  explicit VideoFile(const std::string& name = "red.avi",
                     int fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G'))
      : path_(folder_.file(name)) {
    cv::VideoWriter writer(path_, cv::CAP_FFMPEG, fourcc, 30, cv::Size(320, 240));
    EXPECT_TRUE(writer.isOpened());
    for (int i = 0; i < kFrames; ++i)
      writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(0, 0, 255)));
  }
  // Keeps only the first half of the file, as an interrupted copy does.
  void cut_in_half() {
    std::ifstream in(path_, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
  }
  const std::string& path() const { return path_; }
  static constexpr int kFrames = 5;

 private:
  const testing_support::TempFolder folder_{"sender-video"};
  const std::string path_;
};

TEST(SenderStream, VideoPlaysToItsEndOrLoops) {
  VideoFile video;
  {
    const Capture c = capture({"--fps", "200", "--video", video.path()});
    EXPECT_EQ(c.result.status, 0) << c.result.err;
    const auto& datagrams = c.datagrams;
    ASSERT_EQ(datagrams.size(), std::size_t{VideoFile::kFrames * wire::SLICE_COUNT});
    // JPEG compression leaves red nearly pure: the first word's red field near its top.
    const int word = datagrams[0][1] | datagrams[0][2] << 8;
    EXPECT_GE(word >> 11, 28) << std::hex << word;
    EXPECT_LE(word & 0x1f, 3) << std::hex << word;
  }
  const Capture c = capture({"--fps", "200", "--video", video.path(), "--loop", "--frames", "12"});
  EXPECT_EQ(c.result.status, 0) << c.result.err;
  EXPECT_EQ(c.datagrams.size(), std::size_t{12 * wire::SLICE_COUNT});
}

// The video library must not add lines of its own to the one error line.
TEST(SenderArguments, DamagedVideoGetsOneErrorLineAndStatusTwo) {
  // An MP4 file keeps its index at the end, after the pictures.
  VideoFile video("red.mp4", cv::VideoWriter::fourcc('m', 'p', '4', 'v'));
  video.cut_in_half();
  const CommandResult r = sender({"--video", video.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "frame-sender: cannot open video " + video.path() + "\n");
}

struct StatusCase {
  std::string name;
  bool terminal;
  bool quiet;
  bool rewritten;  // the status line shows, rewritten in place
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class SenderStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SenderStatus, IsRewrittenInPlaceOnlyOnATerminal) {
  const StatusCase& c = GetParam();
  Receiver receiver;
  std::vector<std::string> args{"--port", receiver.port(), "--fps", "20", "--frames", "25"};
  if (c.quiet) args.push_back("--quiet");
  const CommandResult r = sender(args, c.terminal);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("\rframes "), c.rewritten ? 0u : std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r') != std::string::npos, c.rewritten) << r.err;
  // Whatever came before, the last line is the summary.
  const auto summary = r.err.find("sent 25 frames (975 datagrams");
  ASSERT_NE(summary, std::string::npos) << r.err;
  EXPECT_TRUE(summary == 0 || r.err[summary - 1] == '\r') << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Outputs, SenderStatus,
                         ::testing::Values(StatusCase{"Terminal", true, false, true},
                                           StatusCase{"TerminalQuiet", true, true, false},
                                           StatusCase{"Redirected", false, false, false}),
                         [](const auto& p) { return p.param.name; });

// A second address on the loopback interface, 10.77.0.1, that a test takes away and gives back
// as a link that goes down and up takes its address and route with it.
class FlappingAddress {
 public:
  static constexpr std::uint32_t kAddress = 0x0a4d0001;
  static constexpr const char* kText = "10.77.0.1";

  FlappingAddress() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) { up(); }
  ~FlappingAddress() {
    down();
    close(fd_);
  }
  void up() {
    ifreq request = named();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kAddress);
    std::memcpy(&request.ifr_addr, &address, sizeof address);
    EXPECT_EQ(ioctl(fd_, SIOCSIFADDR, &request), 0) << std::strerror(errno);
  }
  // Taking the alias down removes its address.
  void down() {
    ifreq request = named();
    if (ioctl(fd_, SIOCGIFFLAGS, &request) != 0) return;
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
    EXPECT_EQ(ioctl(fd_, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
  }

 private:
  static ifreq named() {
    ifreq request{};
    std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
    return request;
  }
  int fd_;
};

TEST(SenderNetwork, ANetworkGoneForAMomentCostsDatagramsNotTheStream) {
  if (!testing_support::in_private_network())
    GTEST_SKIP() << "needs a network namespace of its own (root, or user namespaces): it takes "
                    "a network address away for 0.3 s";
  FlappingAddress address;
  Receiver receiver(net::kAnyAddress);
  // Once the stream flows (a sender built with the sanitizers takes a while to start).
  std::thread flap([&] {
    if (!testing_support::eventually([&] { return receiver.count() > 0; }, 10s)) return;
    address.down();
    std::this_thread::sleep_for(300ms);
    address.up();
  });
  const CommandResult r = sender({"--host", FlappingAddress::kText, "--port", receiver.port(),
                                  "--fps", "100", "--frames", "200"});
  flap.join();
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t sent = 0, failed = 0;
  ASSERT_EQ(
      std::sscanf(r.err.c_str(), "sent 200 frames (%zu datagrams, %*u bytes, %zu sends failed",
                  &sent, &failed),
      2)
      << r.err;
  EXPECT_NE(r.err.find("sends failed: Network is unreachable) to 10.77.0.1:"), std::string::npos)
      << r.err;
  EXPECT_EQ(sent + failed, 200u * wire::SLICE_COUNT);
  EXPECT_GT(failed, 0u);
  const auto datagrams = receiver.take();
  EXPECT_EQ(datagrams.size(), sent);
  // The stream went on after the network came back, to the last slice of the last frame.
  ASSERT_FALSE(datagrams.empty());
  EXPECT_EQ(datagrams.back().size(), wire::LAST_SLICE_READ_LIMIT);
}

TEST(SenderNetwork, SendsToABroadcastAddressOnPurpose) {
  Receiver receiver(net::kAnyAddress);
  // The broadcast address of the loopback network.
  const CommandResult r = sender(
      {"--host", "127.255.255.255", "--port", receiver.port(), "--fps", "200", "--frames", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(receiver.take().size(), 3u * wire::SLICE_COUNT);
}

}  // namespace
