// The real frame-sender binary: its command line, and what it puts on the wire, received on a
// loopback socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "common/capture_file.h"
#include "intake/socket.h"
#include "intake/wire_format.h"
#include "sender/fault_injector.h"
#include "support/command.h"

namespace {

using testing_support::CommandResult;
using testing_support::run_command;

// Runs the sender to its end and hands back its exit status and both output streams. The arguments
// come by value because the binary's path goes in front of them as the program name. The call
// blocks, so a test that reads the wire does so only after the sender has exited.
CommandResult sender(std::vector<std::string> args, bool err_on_terminal = false) {
  args.insert(args.begin(), FRAME_SENDER_PATH);
  return run_command(args, err_on_terminal);
}

// One command line that must be refused. `message` is matched as a substring, so a case can pin
// the exact wording or, where the text comes from elsewhere, only the option's name.
struct BadArguments {
  std::string name;
  std::vector<std::string> args;
  std::string message;  // part of the one line on standard error
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const BadArguments& c, std::ostream* out) { *out << c.name; }

class SenderArguments : public ::testing::TestWithParam<BadArguments> {};

TEST_P(SenderArguments, GetOneErrorLineAndStatusTwo) {
  const BadArguments& c = GetParam();
  const CommandResult r = sender(c.args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // `rfind` with position 0 can match only at the start, so this is a prefix test that doesn't
  // scan the whole text.
  EXPECT_EQ(r.err.rfind("frame-sender: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // Exactly one newline, and it is the last character: together the two checks rule out a usage
  // text after the error as well as an unfinished line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

// /etc/hostname serves as a file that exists but is neither picture, video nor capture, so those
// cases get past the existence check and fail when the content is read. In the replay cases that
// expect "excludes", the clash of options has to be reported instead of the unreadable capture.
// The names become part of the test names, so they must be unique and made of letters and digits.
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
                     "cannot resolve host 'no-such-host.invalid'"}),
    [](const auto& p) { return p.param.name; });

TEST(SenderHelp, GoesToStandardOutputWithStatusZero) {
  const CommandResult r = sender({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // "letterboxed" is no option but a word of the description, so the explanation of how pictures
  // are fitted has to stay in the help text too.
  for (const char* text :
       {"--pattern", "--image", "--video", "--loop", "--camera", "--drop", "--duplicate",
        "--reorder", "--payload", "--header", "--seed", "--quiet", "--frames", "--fps", "--host",
        "--port", "letterboxed", "--replay", "--swap-bytes"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// A socket on an ephemeral loopback port that keeps every datagram the sender sends.
class Receiver {
 public:
  // The calls return an error that converts to true, so EXPECT_FALSE means success. Binding to
  // port 0 lets the kernel choose a free port, which `local_endpoint` then reads back, so tests
  // running side by side don't collide. A constructor can't use the ASSERT macros because they
  // return from the function; a failure here is recorded and the test goes on.
  Receiver() {
    EXPECT_FALSE(socket_.open());
    EXPECT_FALSE(socket_.bind({net::kLoopbackAddress, 0}));
    int granted = 0;
    // Nobody reads while the sender runs, so the kernel must hold the whole stream until `take`.
    // The request is for 8 MiB; what was granted isn't checked, and datagrams that don't fit would
    // be lost and show up as a wrong count.
    EXPECT_FALSE(socket_.request_receive_buffer(8 << 20, granted));
    net::Endpoint local;
    EXPECT_FALSE(socket_.local_endpoint(local));
    port_ = local.port;
  }
  std::string port() const { return std::to_string(port_); }
  std::uint16_t port_number() const { return port_; }
  // Parallel to the result of the latest `take`: `senders[i]` sent datagram i. The next `take`
  // clears it.
  std::vector<net::Endpoint> senders;

  // Everything that has arrived, up to the first 200 ms of silence; who sent each in `senders`.
  std::vector<std::vector<std::uint8_t>> take() {
    std::vector<std::vector<std::uint8_t>> datagrams;
    senders.clear();
    pollfd p{socket_.native_handle(), POLLIN, 0};
    std::vector<std::uint8_t> buffer(65536);  // room for the largest datagram
    // `poll` gives 1 when a datagram waits and 0 after 200 ms without one, which ends the loop.
    // UDP has no end of stream, so silence stands in for it, and each call costs at least that
    // long unless an error ends it sooner.
    while (poll(&p, 1, 200) == 1) {
      net::Received r;
      if (socket_.receive(buffer.data(), buffer.size(), r)) break;
      // `length` is the datagram's full length, which stays within the buffer because a UDP
      // datagram over IPv4 carries at most 65507 bytes. An empty datagram is kept as an empty
      // vector.
      datagrams.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(r.length));
      senders.push_back(r.sender);
    }
    return datagrams;
  }

 private:
  net::UdpSocket socket_;
  std::uint16_t port_ = 0;
};

// A frame is 160 x 120 x 2 = 38400 bytes: 38 slices of 1000 and one of 400, each behind a header
// byte. That makes 38 x 1001 + 401 = 38439 bytes a frame, and 115317 for the three frames, the
// figure in the summary line.
TEST(SenderStream, SendsEachFrameAsThe39DatagramsOfTheFormat) {
  Receiver receiver;
  const CommandResult r = sender({"--port", receiver.port(), "--fps", "200", "--frames", "3",
                                  "--pattern", "solid:0x07E0", "--header", "90"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto datagrams = receiver.take();
  ASSERT_EQ(datagrams.size(), 3u * wire::SLICE_COUNT);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const auto& d = datagrams[i];
    // With 39 slices a frame, the short ones are datagrams 38, 77 and 116.
    const bool last = i % wire::SLICE_COUNT == wire::SLICE_COUNT - 1;
    ASSERT_EQ(d.size(), last ? wire::LAST_SLICE_READ_LIMIT : wire::FULL_SLICE_READ_LIMIT) << i;
    EXPECT_EQ(d[0], 90) << i;
    // Byte 0 is the header, so words start at odd offsets. Both payload sizes are even, which
    // keeps `b + 1` inside the datagram. The word 0x07E0 goes out low byte first: E0, then 07.
    for (std::size_t b = 1; b < d.size(); b += 2) {
      ASSERT_EQ(d[b], 0xE0) << "datagram " << i << " byte " << b;
      ASSERT_EQ(d[b + 1], 0x07) << "datagram " << i << " byte " << b;
    }
  }
  // The elapsed time differs from run to run, so the tail from " in " on is taken from the output
  // itself and only the part before it is really compared. If " in " is absent, `substr` throws
  // and the test fails.
  EXPECT_EQ(r.err, "sent 3 frames (117 datagrams, 115317 bytes) to 127.0.0.1:" + receiver.port() +
                       r.err.substr(r.err.find(" in ")));
}

// The same word as in the test above, 0x07E0, now has to arrive as 07 E0. The header byte still
// comes first, so the words again start at offset 1.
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
  // The 5 is the length of the suffix ".pcap", which `mkstemps` leaves alone while it fills in the
  // X's before it. Only the unique name is needed: the descriptor is closed and the writer opens
  // the file by its path.
  const int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  // Two hosts with the same port number, so a replay that told senders apart by port alone would
  // put both on one socket and fail below.
  const net::Endpoint a{0x0a000007, 40000}, b{0x0a000008, 40000};
  struct Entry {
    net::Endpoint from;
    std::uint16_t port;
    int at_ms;
    std::size_t length;
    std::size_t kept;
  };
  const std::uint16_t port = receiver.port_number();
  // Fields are sender, destination port, time in ms, length on the wire and bytes kept in the
  // capture. The fourth entry goes to another port and must be skipped. The last two cover an
  // empty datagram and one cut to 10 of its 1001 bytes. What remains adds up to 1001 + 1001 + 401
  // + 0 + 1001 = 3404 bytes.
  const std::vector<Entry> entries{{a, port, 0, 1001, 1001}, {a, port, 0, 1001, 1001},
                                   {b, port, 100, 401, 401}, {a, 9, 150, 1001, 1001},
                                   {a, port, 300, 0, 0},     {a, port, 300, 1001, 10}};
  {
    capture::CaptureWriter writer(path);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Entry i is filled with the value i + 1, so each datagram can be recognised on arrival, and
      // a recorded byte is never zero and can't be confused with padding.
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
    // The capture has to be complete on disk before the sender process opens it.
    writer.close();
  }
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = sender({"--replay", path, "--port", receiver.port()});
  // Includes starting the process, so it can only serve as a lower bound. The check allows 10 ms
  // less than the recorded 300.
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
    // A datagram goes out at its recorded length, with zeros for the bytes the capture didn't
    // keep: the last one arrives as ten bytes of 6 followed by 991 zeros.
    for (std::size_t j = 0; j < e.length; ++j)
      ASSERT_EQ(datagrams[i][j], j < e.kept ? sent[i] + 1 : 0) << "datagram " << i << " byte " << j;
  }
  // One socket per recorded sender.
  EXPECT_EQ(receiver.senders[0], receiver.senders[1]);
  // Entry 2 is the only one from `b`. The datagrams from `a` before and after it must share one
  // socket, so sockets are kept for the whole replay.
  EXPECT_NE(receiver.senders[0], receiver.senders[2]);
  EXPECT_EQ(receiver.senders[0], receiver.senders[3]);
  EXPECT_EQ(receiver.senders[0], receiver.senders[4]);
}

// The payload option changes only the 38 full slices: 500 + 1 = 501 bytes each. The last slice
// keeps its 400 bytes and its header.
TEST(SenderStream, ShortPayloadsShortenTheFullSlices) {
  Receiver receiver;
  const CommandResult r = sender({"--port", receiver.port(), "--frames", "1", "--payload", "500"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto datagrams = receiver.take();
  ASSERT_EQ(datagrams.size(), std::size_t{wire::SLICE_COUNT});
  for (int i = 0; i < wire::FULL_SLICE_COUNT; ++i) EXPECT_EQ(datagrams[i].size(), 501u) << i;
  EXPECT_EQ(datagrams.back().size(), 401u);
}

// With probability 1 a malformed datagram goes out ahead of each slice, so four frames bring 4 x
// 39 = 156 of them among 156 slices. The fixed seed makes the choice of sizes repeatable, which
// the check that each size occurred relies on.
TEST(SenderStream, MalformedDatagramsGoOutBetweenTheSlices) {
  Receiver receiver;
  const CommandResult r = sender({"--port", receiver.port(), "--frames", "4", "--fps", "200",
                                  "--malformed", "1", "--seed", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::size_t, int> malformed;
  int slices = 0;
  for (const auto& d : receiver.take()) {
    const bool all_a5 = std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0xA5; });
    // Size alone tells slices (1001 or 401 bytes) from malformed datagrams. The fill of 0xA5
    // cross-checks it: a malformed datagram of a slice's size would be counted as a slice, but
    // fail the next line.
    if (d.size() == wire::FULL_SLICE_READ_LIMIT || d.size() == wire::LAST_SLICE_READ_LIMIT) {
      EXPECT_FALSE(all_a5);
      ++slices;
    } else {
      EXPECT_TRUE(all_a5) << d.size();
      ++malformed[d.size()];
    }
  }
  EXPECT_EQ(slices, 4 * wire::SLICE_COUNT);
  // One before every slice; 402 bytes is malformed as well, and never a slice size.
  int total = 0;
  for (const auto& [size, count] : malformed) {
    EXPECT_NE(std::find(sender::kMalformedSizes.begin(), sender::kMalformedSizes.end(), size),
              sender::kMalformedSizes.end())
        << size;
    total += count;
  }
  EXPECT_EQ(total, 4 * wire::SLICE_COUNT);
  EXPECT_EQ(malformed.size(), sender::kMalformedSizes.size()) << "some size never went out";
  EXPECT_NE(r.err.find("malformed 156"), std::string::npos) << r.err;
}

TEST(SenderStream, ASeedRepeatsTheFaultsOnTheWire) {
  const std::vector<std::string> faults{"--frames",  "20",  "--fps",       "200",
                                        "--drop",    "0.1", "--duplicate", "0.1",
                                        "--reorder", "0.1", "--pattern",   "counter"};
  // Each run gets its own receiver and port, so the port differs between runs and only the seed
  // may decide the faults. The "counter" pattern changes from frame to frame, so a fault that hits
  // another frame shows in the bytes.
  auto run = [&](const std::string& seed) {
    Receiver receiver;
    auto args = faults;
    for (const auto& a : {std::string("--port"), receiver.port(), std::string("--seed"), seed})
      args.push_back(a);
    const CommandResult r = sender(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dropped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("seed " + seed), std::string::npos) << r.err;
    return receiver.take();
  };
  const auto first = run("7");
  EXPECT_LT(first.size(), 20u * wire::SLICE_COUNT + 40) << "hardly any faults";
  // Compares contents and order of the whole stream, so drops, duplicates and reorderings must all
  // repeat.
  EXPECT_EQ(run("7"), first);
  EXPECT_NE(run("8"), first);
}

// A short video file, written with OpenCV: five frames of red.
class VideoFile {
 public:
  // The writer is a local variable, so its destructor finishes the file before the constructor
  // returns and the path can be used. `mkdtemp` writes the chosen name into the array, which is
  // why `folder` is no string literal pointer. At 320x240 the picture has the frame's 4:3 shape
  // and fills it without black bars.
  VideoFile() {
    char folder[] = "/tmp/sender-video-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/red.avi";
    cv::VideoWriter writer(path_, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                           cv::Size(320, 240));
    EXPECT_TRUE(writer.isOpened());
    for (int i = 0; i < kFrames; ++i)
      writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(0, 0, 255)));
  }
  ~VideoFile() {
    // `rmdir` removes only empty directories, so the file has to go first.
    std::remove(path_.c_str());
    rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }
  static constexpr int kFrames = 5;

 private:
  std::string folder_, path_;
};

TEST(SenderStream, VideoPlaysToItsEndOrLoops) {
  VideoFile video;
  {
    Receiver receiver;
    const CommandResult r =
        sender({"--port", receiver.port(), "--fps", "200", "--video", video.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto datagrams = receiver.take();
    // Without --frames the end of the video ends the run: 5 x 39 = 195 datagrams.
    ASSERT_EQ(datagrams.size(), std::size_t{VideoFile::kFrames * wire::SLICE_COUNT});
    // JPEG compression leaves red nearly pure: the first word's red field near its top.
    const int word = datagrams[0][1] | datagrams[0][2] << 8;
    // Pure red is 0xF800, with 31 in the red field and 0 in the blue. The limits of 28 and 3 leave
    // room for compression loss, yet swapped channels or bytes would fail.
    EXPECT_GE(word >> 11, 28) << std::hex << word;
    EXPECT_LE(word & 0x1f, 3) << std::hex << word;
  }
  Receiver receiver;
  // Twelve frames from a five-frame file need two full plays and two frames of a third, so the
  // sender has to start over twice.
  const CommandResult r = sender({"--port", receiver.port(), "--fps", "200", "--video",
                                  video.path(), "--loop", "--frames", "12"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(receiver.take().size(), std::size_t{12 * wire::SLICE_COUNT});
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
  // 25 frames at 20 fps span 24 periods of 50 ms, about 1.2 s. In the terminal case the status
  // line has to appear within that time.
  std::vector<std::string> args{"--port", receiver.port(), "--fps", "20", "--frames", "25"};
  if (c.quiet) args.push_back("--quiet");
  const CommandResult r = sender(args, c.terminal);
  ASSERT_EQ(r.status, 0) << r.err;
  // When shown, the status is the very first output and begins with a carriage return; otherwise
  // the text must not occur at all.
  EXPECT_EQ(r.err.find("\rframes "), c.rewritten ? 0u : std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r') != std::string::npos, c.rewritten) << r.err;
  // Whatever came before, the last line is the summary.
  const auto summary = r.err.find("sent 25 frames (975 datagrams");
  ASSERT_NE(summary, std::string::npos) << r.err;
  // The summary stands either at the very start or right after a carriage return, so it overwrites
  // the status line instead of being appended to it.
  EXPECT_TRUE(summary == 0 || r.err[summary - 1] == '\r') << r.err;
  // The first newline is also the last character, so the status never scrolls the terminal.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Outputs, SenderStatus,
                         ::testing::Values(StatusCase{"Terminal", true, false, true},
                                           StatusCase{"TerminalQuiet", true, true, false},
                                           StatusCase{"Redirected", false, false, false}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
