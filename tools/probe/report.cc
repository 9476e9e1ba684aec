#include "probe/report.h"

#include <cstdio>

#include "common/json_text.h"

namespace probe {
namespace {

using tool::fixed;
using tool::quoted;

// Divides as floating point to keep the fraction: 1500000 ns gives 1.5.
double milliseconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

void Report::write(const std::string& line) {
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  // Each line is complete when it is read, also through a pipe.
  std::fflush(out_);
}

std::string Report::text(const LinkTally& t, bool with_strangers) const {
  std::string line = "frames " + std::to_string(t.complete) + " whole, " +
                     std::to_string(t.broken) + " broken  datagrams " +
                     std::to_string(t.datagrams) + "  sender " +
                     (t.sender ? capture::to_text(*t.sender) : std::string("none")) + ", " +
                     std::to_string(t.strangers) + " from strangers";
  if (with_strangers && !t.stranger_counts.empty()) {
    // The map is ordered by key, so senders are listed by address, then by port.
    std::string list;
    for (const auto& [key, count] : t.stranger_counts)
      list += (list.empty() ? "" : ", ") + capture::to_text(LinkTally::endpoint(key)) + " " +
              std::to_string(count);
    line += " (" + list + ")";
  }
  line += "  bad size " + std::to_string(t.bad_size());
  // The parts add up to the total just printed: 2 empty, 0 oversize and 1 long last make 3.
  if (t.bad_size() > 0)
    line += " (" + std::to_string(t.empty) + " empty, " + std::to_string(t.oversize) +
            " over 1001, " + std::to_string(t.long_last) + " long last)";
  line += "  longest gap " + fixed(milliseconds(t.longest_gap), 1) + " ms";
  if (t.kernel_drops) line += "  kernel drops " + std::to_string(*t.kernel_drops);
  if (t.capture_missed) line += "  capture missed " + std::to_string(*t.capture_missed);
  // Hides a zero as well as a missing value, unlike the two counters above, which print 0.
  if (t.damaged_records.value_or(0) > 0)
    line += "  damaged records " + std::to_string(*t.damaged_records);
  return line;
}

std::string Report::json(const LinkTally& t) const {
  std::string strangers;
  for (const auto& [key, count] : t.stranger_counts)
    strangers += std::string(strangers.empty() ? "" : ",") +
                 "{\"sender\":" + quoted(capture::to_text(LinkTally::endpoint(key))) +
                 ",\"datagrams\":" + std::to_string(count) + "}";
  return "\"frames\":" + std::to_string(t.complete) + ",\"broken\":" + std::to_string(t.broken) +
         ",\"datagrams\":" + std::to_string(t.datagrams) +
         ",\"sender\":" + (t.sender ? quoted(capture::to_text(*t.sender)) : std::string("null")) +
         ",\"strangers\":" + std::to_string(t.strangers) + ",\"stranger_senders\":[" + strangers +
         "],\"empty\":" + std::to_string(t.empty) + ",\"oversize\":" + std::to_string(t.oversize) +
         ",\"long_last\":" + std::to_string(t.long_last) +
         ",\"longest_gap_ms\":" + fixed(milliseconds(t.longest_gap), 3) + ",\"kernel_drops\":" +
         (t.kernel_drops ? std::to_string(*t.kernel_drops) : std::string("null")) +
         ",\"capture_missed\":" +
         (t.capture_missed ? std::to_string(*t.capture_missed) : std::string("null")) +
         ",\"damaged_records\":" +
         (t.damaged_records ? std::to_string(*t.damaged_records) : std::string("null"));
}

// Text rounds to whole seconds, JSON keeps a tenth.
void Report::interval(double seconds, const LinkTally& tally) {
  if (json_)
    write("{\"type\":\"interval\",\"seconds\":" + fixed(seconds, 1) + "," + json(tally) + "}");
  else
    write(fixed(seconds, 0) + " s  " + text(tally, false));
}

void Report::finding(const Finding& finding) {
  if (json_)
    write("{\"type\":\"finding\",\"kind\":" + quoted(finding.kind) +
          ",\"text\":" + quoted(finding.text) + "}");
  else
    write("finding: " + finding.text);
}

void Report::summary(double seconds, const LinkTally& tally, const std::string& cut) {
  if (json_)
    write("{\"type\":\"summary\",\"seconds\":" + fixed(seconds, 3) + "," + json(tally) +
          ",\"cut\":" + (cut.empty() ? std::string("null") : quoted(cut)) + "}");
  else
    write("summary: " + fixed(seconds, 1) + " s  " + text(tally, true));
}

}  // namespace probe
