// frame-probe's command line, its files and its socket: every bad argument, unreadable or
// malformed file, missing interface or missing right gets one line and status 2; a system call
// that fails gets one line naming it and status 1; a file cut short or a receive that fails gets
// the report of what came before and then that line; pcapng reads as pcap does.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/capture_file.h"
#include "net/socket.h"
#include "support/command.h"
#include "support/error_line.h"
#include "support/frames.h"
#include "support/probe_output.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandResult;
using testing_support::json_lines;
using testing_support::json_number;
using testing_support::run_command;

// A folder of files for the cases, made once for the whole program.
class Files {
 public:
  Files() {
    write_stream(path("stream.pcap"), {kStart, kStart, kStart});
    // A board without a clock that sets it mid-stream: a frame in 1970, then two in our time.
    write_stream(path("clock-set.pcap"), {1s, kStart, kStart + 2s});
    // A host whose clock is set back an hour mid-stream.
    write_stream(path("clock-set-back.pcap"), {kStart, kStart - 1h, kStart - 1h + 2s});
    // A board streams, the host's clock is set back an hour, and the board comes back on a new
    // port a moment later and streams for 3 s: 30 frames, one every 100 ms.
    std::vector<std::chrono::milliseconds> back_on_new_port{kStart};
    for (int k = 0; k < 30; ++k)
      back_on_new_port.push_back(kStart - 1h + std::chrono::milliseconds(100 * k));
    write_stream(path("back-on-new-port.pcap"), back_on_new_port, 1);
    // The stream with one more record, for the port, whose UDP length (65535) runs past its
    // packet: taken at its word, a 65527-byte datagram.
    {
      write_stream(path("damaged.pcap"), {kStart, kStart, kStart, kStart + 1s});
      std::fstream file(path("damaged.pcap"), std::ios::in | std::ios::out | std::ios::binary);
      // The last record, a last slice: after the file header, 3 frames of 38 full and one last
      // slice, and 38 full slices. Its UDP length follows the record's header, the IP header
      // and the two ports.
      const std::streamoff full = 16 + 28 + 1001, frame = 38 * full + 16 + 28 + 401;
      file.seekp(24 + 3 * frame + 38 * full + 16 + 24);
      file.write("\xff\xff", 2);
    }
    std::ofstream(path("empty.pcap"));
    std::ofstream(path("notes.txt")) << "A text file, longer than the header of a capture file.\n";
    write_other_link_type(path("wifi.pcap"));
    // The stream cut in the middle of its tenth record.
    std::ifstream whole(path("stream.pcap"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)), {});
    std::ofstream(path("cut.pcap"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(24 + 9 * (16 + 1029) + 500));
  }
  std::string path(const std::string& name) const { return folder_.file(name); }

 private:
  static constexpr std::chrono::milliseconds kStart{1700000000000};

  // Whole frames from one sender, one starting at each of `starts` (since 1970), a datagram every
  // 250 us; frames that would overlap follow one another. From frame `new_port_from` on, the
  // sender sends from port 40001 instead of 40000.
  static void write_stream(const std::string& file,
                           const std::vector<std::chrono::milliseconds>& starts,
                           std::size_t new_port_from = SIZE_MAX) {
    capture::CaptureWriter writer(file);
    capture::Datagram d;
    d.from = {0x0a000007, 40000};
    d.to = {0x0a000001, wire::RECEIVE_PORT};
    for (std::size_t k = 0; k < starts.size(); ++k) {
      if (k == new_port_from) d.from.port = 40001;
      const capture::Time start = capture::Time{} + starts[k];
      d.time = k > 0 && start < d.time && d.time - start < 1s ? d.time : start;
      const auto frame = testing_support::numbered_frame(static_cast<std::uint8_t>(k));
      for (const auto& slice : testing_support::slices(frame)) {
        d.time += 250us;
        d.length = d.kept = slice.size();
        d.data = slice.data();
        writer.write(d);
      }
    }
    writer.close();
  }
  // A valid pcap file of 802.11 frames, which carry no IPv4 that the probe knows.
  static void write_other_link_type(const std::string& file) {
    pcap_t* dead = pcap_open_dead(DLT_IEEE802_11, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, file.c_str());
    pcap_dump_close(dumper);
    pcap_close(dead);
  }

  testing_support::TempFolder folder_{"probe-cli"};
};

const Files& files() {
  static const Files instance;
  return instance;
}

struct BadCommand {
  std::string name;
  std::vector<std::string> args;  // "@name" stands for the path of a prepared file
  std::string message;            // part of the one line on standard error
};

void PrintTo(const BadCommand& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> probe_command(const std::vector<std::string>& args) {
  std::vector<std::string> command{FRAME_PROBE_PATH};
  for (const auto& a : args) command.push_back(a[0] == '@' ? files().path(a.substr(1)) : a);
  return command;
}

class ProbeArguments : public ::testing::TestWithParam<BadCommand> {};

TEST_P(ProbeArguments, GetOneErrorLineAndStatusTwo) {
  const BadCommand& c = GetParam();
  EXPECT_TRUE(
      testing_support::refused(run_command(probe_command(c.args)), 2, "frame-probe", c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeArguments,
    ::testing::Values(
        BadCommand{"UnknownOption", {"--colour"}, "not expected: --colour"},
        BadCommand{"StrayWord", {"now"}, "not expected: now"},
        BadCommand{"PortZero", {"--port", "0"}, "--port: Value 0 not in range 1 to 65535"},
        BadCommand{"PortNotANumber", {"--port", "http"}, "--port"},
        BadCommand{"SecondsZero", {"--seconds", "0"}, "--seconds: Value 0 not in range"},
        BadCommand{"ScaleWithoutExport", {"--scale", "4"}, "--scale requires --export"},
        BadCommand{"ScaleZero",
                   {"--read", "@stream.pcap", "--export", "@x", "--scale", "0"},
                   "--scale: Value 0 not in range"},
        BadCommand{"CaptureAndRead", {"--capture", "lo", "--read", "@stream.pcap"}, "excludes"},
        BadCommand{"MissingFile", {"--read", "/nonexistent/stream.pcap"}, "File does not exist"},
        BadCommand{
            "FileThatIsNoCapture", {"--read", "@notes.txt"}, "notes.txt: unknown file format"},
        BadCommand{"EmptyFile", {"--read", "@empty.pcap"}, "cannot read capture"},
        BadCommand{"LinkTypeWithoutIpv4", {"--read", "@wifi.pcap"}, "link type IEEE802_11"},
        BadCommand{"FolderAsFile", {"--read", "/tmp"}, "directory"},
        BadCommand{"RecordIntoMissingFolder",
                   {"--read", "@stream.pcap", "--record", "/nonexistent/out.pcap"},
                   "cannot write capture /nonexistent/out.pcap"},
        BadCommand{"ExportIntoAFile",
                   {"--read", "@stream.pcap", "--export", "/etc/hostname"},
                   "cannot export into /etc/hostname: not a folder"},
        BadCommand{"ExportBelowMissingFolder",
                   {"--read", "@stream.pcap", "--export", "/nonexistent/a/b"},
                   "cannot make folder /nonexistent/a/b: mkdir failed: No such file or "
                   "directory (error 2)"},
        BadCommand{"NoSuchInterface", {"--capture", "nosuch0"}, "cannot capture on nosuch0"}),
    [](const auto& p) { return p.param.name; });

TEST(ProbeCapture, WithoutTheRightToCaptureSaysSo) {
  // Root may capture; an ordinary user, as which the probe runs here, may not.
  std::vector<std::string> command = probe_command({"--capture", "lo"});
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
    command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"});
  }
  const CommandResult r = run_command(command);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "frame-probe: cannot capture on lo: no permission to capture (run as root or give the "
            "program CAP_NET_RAW)\n");
}

TEST(ProbePort, HeldByAnotherProgramIsNamedWithTheWayOut) {
  net::UdpSocket holder;
  ASSERT_FALSE(holder.open());
  if (holder.bind({net::kAnyAddress, wire::RECEIVE_PORT}))
    GTEST_SKIP() << "port 2015 is taken on this host";
  EXPECT_TRUE(testing_support::refused(
      run_command(probe_command({"--seconds", "1"})), 2, "frame-probe",
      "cannot receive on UDP port 2015: bind failed: Address already in use (error 98); to watch "
      "beside a running viewer, capture with --capture INTERFACE"));
}

// A free UDP port of this network namespace, for a probe that must not meet another program.
std::uint16_t free_port() {
  net::UdpSocket socket;
  net::Endpoint local;
  EXPECT_FALSE(socket.open());
  EXPECT_FALSE(socket.bind({net::kAnyAddress, 0}));
  EXPECT_FALSE(socket.local_endpoint(local));
  return local.port;
}

// `command` run with the system call `call` failing with `error` (see with_failing_call.cc).
std::vector<std::string> with_failing(const std::string& call, int error,
                                      std::vector<std::string> command) {
  command.insert(command.begin(), {WITH_FAILING_CALL_PATH, call, std::to_string(error)});
  return command;
}

struct FailingCall {
  std::string call;
  int error;
  std::string message;  // the one line's text after "frame-probe: "
};

void PrintTo(const FailingCall& c, std::ostream* out) { *out << c.call; }

class ProbeFailingStart : public ::testing::TestWithParam<FailingCall> {};

// The socket cannot be made or set up: the system failed, not the command line.
TEST_P(ProbeFailingStart, EndsWithTheCallAndTheSystemsMessageAndStatusOne) {
  const FailingCall& c = GetParam();
  const CommandResult r = run_command(with_failing(
      c.call, c.error, probe_command({"--port", std::to_string(free_port()), "--seconds", "5"})));
  EXPECT_TRUE(testing_support::refused(r, 1, "frame-probe", c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ProbeFailingStart,
    ::testing::Values(
        FailingCall{"socket", EMFILE, "socket failed: Too many open files (error 24)"},
        // The first asks for arrival times, the next for the receive buffer: both are the
        // socket's.
        FailingCall{"setsockopt", ENOMEM, "setsockopt failed: Cannot allocate memory (error 12)"}),
    [](const auto& p) { return p.param.call; });

class ProbeFailingReceive : public ::testing::TestWithParam<FailingCall> {};

// A wait or a receive that fails is no silence: the probe reports what it had, then the failure,
// and ends.
TEST_P(ProbeFailingReceive, EndsTheRunWithTheCallAndTheSystemsMessageAfterTheReport) {
  const FailingCall& c = GetParam();
  const std::uint16_t port = free_port();
  testing_support::Subprocess probe(
      with_failing(c.call, c.error, probe_command({"--port", std::to_string(port), "--json"})), {},
      true);
  net::UdpSocket sender;
  ASSERT_FALSE(sender.open());
  const std::uint8_t datagram[1] = {0};
  std::optional<int> status;
  // Until the probe's socket is bound and a datagram wakes its receive; at most 10 s.
  for (int i = 0; i < 200 && !status; ++i) {
    ASSERT_FALSE(sender.send_to(datagram, sizeof datagram, {net::kLoopbackAddress, port}));
    status = probe.wait_exit(50ms);
  }
  ASSERT_TRUE(status) << "the probe went on after the call failed";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(json_lines(probe.output(), "summary").size(), 1u) << probe.output();
  EXPECT_TRUE(testing_support::one_error_line(probe.errors(), "frame-probe", c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ProbeFailingReceive,
    ::testing::Values(
        FailingCall{"recvmmsg", ENOBUFS, "recvmmsg failed: No buffer space available (error 105)"},
        FailingCall{"poll", ENOMEM, "poll failed: Cannot allocate memory (error 12)"}),
    [](const auto& p) { return p.param.call; });

// Live, --seconds counts on the monotonic clock: a wall clock that runs ten times too fast
// (libfaketime, which leaves the monotonic clock alone), as one stepped forward again and again,
// neither ends the run early nor stretches what the summary says it lasted.
TEST(ProbeLive, SecondsCountOnTheMonotonicClock) {
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  ASSERT_EQ(access(faketime.c_str(), R_OK), 0) << faketime << " is missing: install libfaketime";
  // A sanitized probe must let libfaketime load before AddressSanitizer's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = run_command({"/usr/bin/env", "LD_PRELOAD=" + faketime, "FAKETIME=+0 x10",
                                       "DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=" + asan_options,
                                       FRAME_PROBE_PATH, "--seconds", "2", "--json"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(took, 2s);
  const auto summary = json_lines(r.out, "summary");
  ASSERT_EQ(summary.size(), 1u) << r.out;
  EXPECT_GE(json_number(summary[0], "seconds").value_or(0), 2.0) << summary[0];
  EXPECT_LT(json_number(summary[0], "seconds").value_or(99), 5.0) << summary[0];
}

TEST(ProbeFile, CutShortReportsWhatItHeldThenSaysSo) {
  const CommandResult r = run_command(probe_command({"--read", "@cut.pcap", "--json"}));
  EXPECT_EQ(r.status, 2);
  const auto summary = json_lines(r.out, "summary");
  ASSERT_EQ(summary.size(), 1u) << r.out;
  EXPECT_EQ(json_number(summary[0], "datagrams"), 9);
  EXPECT_NE(summary[0].find("\"cut\":\"truncated dump file"), std::string::npos) << summary[0];
  EXPECT_TRUE(testing_support::one_error_line(
      r.err, "frame-probe",
      files().path("cut.pcap") +
          " is cut short; the report covers what came before: truncated dump file"));
}

// The capture host's clock set mid-stream, forward by decades or back by an hour: every second
// that held datagrams gets its line, at once. Walking second by second through decades would
// hold the probe for minutes (the command is killed after 30 s); waiting for the old time to come
// round again would print nothing after the step back.
class ProbeClockSet : public ::testing::TestWithParam<const char*> {};

TEST_P(ProbeClockSet, EverySecondWithFramesIsReportedPromptly) {
  const CommandResult r =
      run_command(probe_command({"--read", "@" + std::string(GetParam()), "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto summary = json_lines(r.out, "summary");
  ASSERT_EQ(summary.size(), 1u) << r.out;
  EXPECT_EQ(json_number(summary[0], "frames"), 3);
  // The three frames fall into three seconds; the file ends in the last, which the summary covers.
  const auto intervals = json_lines(r.out, "interval");
  ASSERT_EQ(intervals.size(), 2u) << r.out;
  EXPECT_EQ(json_number(intervals[0], "frames"), 1);
  EXPECT_EQ(json_number(intervals[1], "frames"), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, ProbeClockSet,
                         ::testing::Values("clock-set.pcap", "clock-set-back.pcap"));

// A capture's clock set back locks no sender out: the board back on a new port is followed 2 s
// into its stream, as 2 s after the old port fell silent, not an hour later.
TEST(ProbeFile, ClockSetBackInTheCaptureLocksNoSenderOut) {
  const CommandResult r =
      run_command(probe_command({"--read", "@back-on-new-port.pcap", "--json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto summary = json_lines(r.out, "summary");
  ASSERT_EQ(summary.size(), 1u) << r.out;
  EXPECT_EQ(testing_support::json_text(summary[0], "sender"), "10.0.0.7:40001") << summary[0];
  // The old port's frame, and the new port's from 2 s on: 10 of its 30 (the one at 2.0 s comes
  // at exactly 2 s and takes over).
  EXPECT_EQ(json_number(summary[0], "frames"), 1 + 10) << summary[0];
  EXPECT_EQ(json_number(summary[0], "strangers"), 20 * wire::SLICE_COUNT) << summary[0];
}

// A record whose lengths contradict each other is counted as damaged, in the text summary and in
// JSON, and left out of every other count.
TEST(ProbeFile, DamagedRecordIsCountedAndLeftOut) {
  const CommandResult json = run_command(probe_command({"--read", "@damaged.pcap", "--json"}));
  ASSERT_EQ(json.status, 0) << json.err;
  const auto summary = json_lines(json.out, "summary");
  ASSERT_EQ(summary.size(), 1u) << json.out;
  EXPECT_EQ(json_number(summary[0], "damaged_records"), 1) << summary[0];
  EXPECT_EQ(json_number(summary[0], "datagrams"), 3 * wire::SLICE_COUNT + 38) << summary[0];
  EXPECT_EQ(json_number(summary[0], "oversize"), 0) << summary[0];
  const CommandResult text = run_command(probe_command({"--read", "@damaged.pcap"}));
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("summary: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  damaged records 1"), std::string::npos) << text.out;
  // An undamaged file has 0.
  const CommandResult clean = run_command(probe_command({"--read", "@stream.pcap", "--json"}));
  EXPECT_EQ(json_number(json_lines(clean.out, "summary").at(0), "damaged_records"), 0);
}

TEST(ProbeFile, PcapngReadsAsThePcapItWasMadeFrom) {
  const std::string pcapng = files().path("stream.pcapng");
  const CommandResult convert =
      run_command({"/usr/bin/editcap", "-F", "pcapng", files().path("stream.pcap"), pcapng});
  ASSERT_EQ(convert.status, 0) << convert.err;
  const CommandResult a = run_command(probe_command({"--read", "@stream.pcap", "--json"}));
  const CommandResult b = run_command(probe_command({"--read", "@stream.pcapng", "--json"}));
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  const auto summary = json_lines(b.out, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(json_number(summary[0], "frames"), 3);
  EXPECT_EQ(json_number(summary[0], "datagrams"), 3 * wire::SLICE_COUNT);
  EXPECT_EQ(testing_support::json_text(summary[0], "sender"), "10.0.0.7:40000");
}

TEST(ProbeHelp, ListsEveryOption) {
  const CommandResult r = run_command(probe_command({"--help"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* text :
       {"--port", "--capture", "--read", "--record", "--export", "--scale", "--seconds", "--json"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

}  // namespace
