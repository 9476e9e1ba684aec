// The Wireshark dissector, run by the real tshark on a capture written with a table of datagram
// sizes: each datagram must get the role the viewer gives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/capture_file.h"
#include "support/command.h"
#include "wire/wire_format.h"

namespace {

using testing_support::CommandResult;
using testing_support::run_command;

const net::Endpoint kSender{0x0a000007, 40000}, kOther{0x0a000008, 40000};

struct Row {
  std::size_t size;
  net::Endpoint from;
  std::uint16_t port;
  std::string expected;  // "role,slice,header,payload length" as tshark prints them; "" for none
};

// Builds the line from the role, slice, header and payload length, which excludes the header byte:
// ("last slice", 38, 401, 0x26) gives "last slice,38,0x26,400". A negative slice leaves its field
// blank, and a datagram of size 0 has neither slice nor header.
std::string fields(const std::string& role, int slice, std::size_t size, std::uint8_t header) {
  char text[128];
  if (size == 0) return role + ",,,0";
  std::snprintf(text, sizeof text, ",0x%02x,%zu", header, size - 1);
  return role + "," + (slice < 0 ? "" : std::to_string(slice)) + text;
}

std::vector<Row> table() {
  std::vector<Row> rows;
  auto add = [&](std::size_t size, const std::string& role, int slice,
                 net::Endpoint from = kSender) {
    // The row's index before the push, which is also the first byte the test writes into that
    // datagram; the two must stay equal.
    const auto header = static_cast<std::uint8_t>(rows.size());
    rows.push_back({size, from, wire::RECEIVE_PORT, fields(role, slice, size, header)});
  };
  for (int i = 0; i < wire::FULL_SLICE_COUNT; ++i) add(1001, "full slice", i);
  add(401, "last slice", 38);
  add(0, "empty", -1);
  add(1002, "over-long", -1);
  add(65507, "over-long", -1);
  // A header with no payload still takes slice 0, so the 500-byte rows below start at slice 1; the
  // two rows between belong to other streams and don't move this one on.
  add(1, "full slice", 0);
  add(1001, "full slice", 0, kOther);         // another sender is a stream of its own
  rows.push_back({1001, kSender, 2016, ""});  // another port: not ours
  for (int i = 1; i < wire::FULL_SLICE_COUNT; ++i) add(500, "full slice", i);
  // One byte more than a last slice, yet short enough not to be over-long.
  add(402, "wrong size at the last position", 38);
  add(1001, "dropped while resynchronising", -1);
  // The last-slice size is itself dropped but ends the resynchronising, so the next 401 bytes
  // count as slice 0.
  add(401, "dropped while resynchronising", -1);
  add(401, "full slice", 0);
  return rows;
}

TEST(ProbeDissector, LabelsEachDatagramAsTheViewerTakesIt) {
  if (access("/usr/bin/tshark", X_OK) != 0) FAIL() << "tshark is missing (package tshark)";
  char file[] = "/tmp/dissector-XXXXXX.pcap";
  // 5 is the length of ".pcap", the suffix kept after the replaced X's.
  const int fd = mkstemps(file, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::vector<Row> rows = table();
  {
    capture::CaptureWriter writer(file);
    std::vector<std::uint8_t> bytes;
    capture::Datagram d;
    d.time = capture::Time{} + std::chrono::seconds(1700000000);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      bytes.assign(rows[i].size, 0x5A);
      if (!bytes.empty()) bytes[0] = static_cast<std::uint8_t>(i);
      d.from = rows[i].from;
      d.to = {0x0a000001, rows[i].port};
      d.time += std::chrono::milliseconds(1);
      d.length = d.kept = bytes.size();
      d.data = bytes.data();
      writer.write(d);
    }
    writer.close();
  }
  const CommandResult r = run_command(
      {"/usr/bin/tshark", "-X", std::string("lua_script:") + DISSECTOR_PATH, "-r", file, "-T",
       "fields", "-E", "separator=,", "-e", "framestream.role", "-e", "framestream.slice", "-e",
       "framestream.header", "-e", "framestream.payload_length"});
  // Removed before the assertions, since a failing ASSERT leaves the test at once.
  unlink(file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Lua"), std::string::npos) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "no line for datagram " << i;
    // Four empty fields still print their three separators.
    const std::string expected = rows[i].expected.empty() ? ",,," : rows[i].expected;
    EXPECT_EQ(line, expected) << "datagram " << i << " of " << rows[i].size << " bytes";
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

}  // namespace
