// What frame-probe finds when nothing shows, with real senders on loopback: nothing sent, the
// wrong port, a firewall, nothing listening beside a capture, datagrams of the wrong size, and
// byte-swapped frames from patterns and pictures. Rows that capture or change the firewall need
// root in a private network namespace; they skip elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "support/command.h"
#include "support/frames.h"
#include "support/isolation.h"
#include "support/pictures.h"
#include "support/probe_output.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using testing_support::finding_kinds;
using testing_support::json_lines;
using testing_support::json_text;
using testing_support::run_command;
using testing_support::Subprocess;

// The folder for pictures, made once.
const std::string& folder() {
  // Built on the first call and kept until the program ends, so each path handed out earlier stays
  // good for the whole run.
  static const testing_support::TempFolder pictures("probe-diagnosis");
  return pictures.path();
}

// Writes the picture anew on each call and returns its path, ready to follow --image. The seed is
// in the file name, so seeds 7 and 8 give picture7.png and picture8.png and never overwrite each
// other.
std::string picture_file(int seed) {
  return testing_support::write_picture(testing_support::natural_picture(seed), folder(),
                                        "picture" + std::to_string(seed) + ".png");
}

struct Row {
  std::string name;
  bool needs_root;                    // captures, or changes the firewall
  // Only whether this is empty counts: the text itself is never run, and the test body holds the
  // nft commands that are.
  std::vector<std::string> firewall;  // an nft command run first; empty: none
  std::vector<std::string> probe;     // frame-probe's arguments besides --json
  // Blocks until its last datagram is out; the test stops the probe as soon as it returns, so its
  // length is also how long the probe watches.
  std::function<void()> stream;       // what reaches the network meanwhile
  std::vector<std::string> expected;  // finding kinds that must be there
  std::vector<std::string> absent;    // finding kinds that must not
  // Looked for in the probe's whole output, not in one particular finding; empty skips the check.
  std::string detail;                 // a part of some finding's text
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// row.
void PrintTo(const Row& r, std::ostream* out) { *out << r.name; }

// Returns a closure that holds its own copy of the arguments, since the row's list is gone by the
// time it runs. 100 frames at 30 a second make a stream of about 3.3 s.
std::function<void()> sender(std::vector<std::string> args) {
  return [args] {
    std::vector<std::string> command{FRAME_SENDER_PATH, "--quiet", "--fps", "30",
                                     "--frames",        "100"};
    command.insert(command.end(), args.begin(), args.end());
    const auto r = run_command(command);
    // A failed sender is recorded but does not end the test, so the probe is still stopped and its
    // findings still checked.
    EXPECT_EQ(r.status, 0) << r.err;
  };
}

std::function<void()> nothing() {
  // About as long as the 3.3 s that a real stream takes, so that silence is judged over a similar
  // time.
  return [] { std::this_thread::sleep_for(3500ms); };
}

// Datagrams of one size, as a device that gets the slicing wrong sends them.
std::function<void()> datagrams_of(std::size_t size) {
  // The socket is made when the row runs, not when the table is built. 300 sends 10 ms apart last
  // at least 3 s. A frame's slices are 1001 bytes and the last one 401, so 1400 is longer than
  // either and 402 is one byte more than a last slice.
  return [size] {
    testing_support::LoopbackSender device;
    for (int i = 0; i < 300; ++i) {
      device.send(testing_support::Datagram(size, 0x11));
      std::this_thread::sleep_for(10ms);
    }
  };
}

class ProbeDiagnosis : public ::testing::TestWithParam<Row> {};

TEST_P(ProbeDiagnosis, FindsWhatIsWrongAndNothingElse) {
  const Row& row = GetParam();
  // Must come before the nft commands, so that the firewall of an ordinary host is never changed.
  if (row.needs_root && !testing_support::root_in_private_network())
    GTEST_SKIP() << "needs root in a private network namespace: it captures on lo or changes "
                    "the firewall";
  if (!row.firewall.empty()) {
    // The order matters: the chain needs its table and the rule needs its chain. The drop sits at
    // the input hook, which a packet reaches only after a capture on the interface has seen it;
    // that is how the probe can see datagrams that no socket receives.
    for (const char* rule :
         {"add table inet probe_test",
          "add chain inet probe_test input { type filter hook input priority 0; }",
          "add rule inet probe_test input udp dport 2015 drop"}) {
      const auto r = run_command({"/usr/sbin/nft", rule});
      ASSERT_EQ(r.status, 0) << rule << ": " << r.err;
    }
  }
  std::vector<std::string> args{FRAME_PROBE_PATH, "--json"};
  args.insert(args.end(), row.probe.begin(), row.probe.end());
  Subprocess probe(args);
  // The first interval line shows that the probe is up and watching. Streaming before it could
  // lose the first datagrams and change the findings.
  ASSERT_NE(probe.read_until("\"interval\"", 10s).find("\"interval\""), std::string::npos);
  // The probe watches for as long as the stream takes, and is stopped as a user stops it; it
  // still reports what had arrived by then.
  row.stream();
  ASSERT_EQ(::kill(probe.pid(), SIGINT), 0);
  // A probe that has not ended within 10 s fails here too, as there is then no status to equal 0.
  ASSERT_EQ(probe.wait_exit(10s), 0);
  const std::string output = probe.output();
  const auto kinds = finding_kinds(output);
  // A kind that is in neither list passes unnoticed, so a row must name in its absent list
  // whatever would be a wrong diagnosis.
  for (const auto& kind : row.expected)
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind << "\n" << output;
  for (const auto& kind : row.absent)
    EXPECT_EQ(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind << "\n" << output;
  if (!row.detail.empty()) {
    EXPECT_NE(output.find(row.detail), std::string::npos) << row.detail << "\n" << output;
  }
  // Every finding is said once.
  auto sorted = kinds;
  // adjacent_find compares neighbours only: silence, addresses, silence would pass unsorted, while
  // sorting puts the two equal kinds side by side.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << output;
}

const std::vector<std::string> kCapture{"--capture", "lo"};

// GoogleTest builds all rows when it registers the tests, even those that are filtered out or
// skipped, so a row should only prepare its stream and not start it. Names become part of the test
// names and must be unique, with letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProbeDiagnosis,
    ::testing::Values(Row{"NothingSent",
                          false,
                          {},
                          {},
                          nothing(),
                          {"silence", "addresses"},
                          {"byte_swapped"},
                          "127.0.0.1 (lo)"},
                      Row{"SenderOnAnotherPort",
                          false,
                          {},
                          {},
                          sender({"--port", "2016"}),
                          {"silence", "no_listener"},
                          {"firewall"},
                          "is the sender's port 2015?"},
                      Row{"SenderOnAnotherPortSeenByCapture",
                          true,
                          {},
                          kCapture,
                          sender({"--port", "2016"}),
                          {"silence", "other_port"},
                          {"firewall"},
                          "port 2016 from 127.0.0.1"},
                      Row{"FirewallDropsThePort",
                          true,
                          {"drop"},
                          kCapture,
                          sender({}),
                          {"firewall"},
                          {"no_listener", "silence"},
                          "a firewall drops them"},
                      Row{"NothingListensBesideTheCapture",
                          true,
                          {},
                          kCapture,
                          sender({}),
                          {"no_listener"},
                          {"firewall", "silence"},
                          "is the viewer running?"},
                      Row{"DatagramsTooLong",
                          false,
                          {},
                          {},
                          datagrams_of(1400),
                          {"silence", "bad_size"},
                          {"firewall"},
                          "of 1400 bytes"},
                      Row{"DatagramsTooShortForAFrame",
                          false,
                          {},
                          {},
                          datagrams_of(402),
                          {"silence", "long_last"},
                          {"bad_size"},
                          "frames broke at the last slice"},
                      Row{"GradientAsSent",
                          false,
                          {},
                          {},
                          sender({"--pattern", "gradient"}),
                          {},
                          {"byte_swapped", "silence"},
                          ""},
                      Row{"GradientSwapped",
                          false,
                          {},
                          {},
                          sender({"--pattern", "gradient", "--swap-bytes"}),
                          {"byte_swapped"},
                          {"silence"},
                          "look byte-swapped"},
                      Row{"PictureAsSent",
                          false,
                          {},
                          {},
                          [] {
                            // Wrapped in a lambda so that the picture is drawn and written only
                            // when this row runs; a bare sender call would evaluate picture_file
                            // while the table is built. The last pair of parentheses runs the
                            // closure at once.
                            sender({"--image", picture_file(7)})();
                          },
                          {},
                          {"byte_swapped"},
                          ""},
                      Row{"PictureSwapped",
                          false,
                          {},
                          {},
                          [] {
                            // Deferred in the same way, with a seed and file of its own.
                            sender({"--image", picture_file(8), "--swap-bytes"})();
                          },
                          {"byte_swapped"},
                          {},
                          ""},
                      Row{"BarsSwappedCannotBeTold",
                          false,
                          {},
                          {},
                          sender({"--pattern", "bars", "--swap-bytes"}),
                          {},
                          {"byte_swapped"},
                          ""}),
    [](const auto& p) { return p.param.name; });

}  // namespace
