/*
 * Turns tallies and findings into lines of text or JSON. Each public call builds one line and
 * hands it to write(), the only place that touches the stream. text() and json() format the same
 * tally but differ on counters without a value: text leaves them out, while JSON writes null, so
 * that scripts find the same keys in every line of a kind.
 */
#include "probe/report.h"

#include <cstdio>

namespace probe {
namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Divides as floating point to keep the fraction: 1500000 ns gives 1.5.
double milliseconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Room for the six characters of an escape and the terminator; a newline ends in 000a.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      // Bytes from 0x80 up land here even where char is signed, because the test above casts to
      // unsigned, so UTF-8 passes unchanged.
      quoted += c;
    }
  }
  return quoted + "\"";
}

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

// Returns the members without enclosing braces, so that the caller can put its type and seconds in
// front and append more.
std::string Report::json(const LinkTally& t) const {
  std::string strangers;
  for (const auto& [key, count] : t.stranger_counts)
    strangers += std::string(strangers.empty() ? "" : ",") +
                 "{\"sender\":" + json_string(capture::to_text(LinkTally::endpoint(key))) +
                 ",\"datagrams\":" + std::to_string(count) + "}";
  return "\"frames\":" + std::to_string(t.complete) + ",\"broken\":" + std::to_string(t.broken) +
         ",\"datagrams\":" + std::to_string(t.datagrams) + ",\"sender\":" +
         (t.sender ? json_string(capture::to_text(*t.sender)) : std::string("null")) +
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
    write("{\"type\":\"finding\",\"kind\":" + json_string(finding.kind) +
          ",\"text\":" + json_string(finding.text) + "}");
  else
    write("finding: " + finding.text);
}

// The cut appears only in JSON, as null when there was none; in text mode the caller has to tell
// of it.
void Report::summary(double seconds, const LinkTally& tally, const std::string& cut) {
  if (json_)
    write("{\"type\":\"summary\",\"seconds\":" + fixed(seconds, 3) + "," + json(tally) +
          ",\"cut\":" + (cut.empty() ? std::string("null") : json_string(cut)) + "}");
  else
    write("summary: " + fixed(seconds, 1) + " s  " + text(tally, true));
}

}  // namespace probe
