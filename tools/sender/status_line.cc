/*
 * Builds the progress and summary texts and keeps one terminal line up to date. update() returns
 * to the start of the line and writes over it, while shown_ remembers the length of the text there
 * so that the next write can blank out what is left. note() and finish() end the line, so later
 * output starts on a fresh one. With live_ false update() prints nothing, but the other two still
 * print.
 */
#include "status_line.h"

#include "net/socket.h"

namespace sender {
namespace {

// The pattern may use one or both values, since printf ignores surplus arguments. Text beyond 63
// characters is cut, not written past the buffer.
std::string format(const char* pattern, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

std::string fault_text(const FaultCounts& f) {
  if (f.dropped == 0 && f.duplicated == 0 && f.reordered == 0 && f.malformed == 0) return "";
  return ", dropped " + std::to_string(f.dropped) + ", duplicated " + std::to_string(f.duplicated) +
         ", reordered " + std::to_string(f.reordered) + ", malformed " +
         std::to_string(f.malformed);
}

// Each count covers all its failures, but the error text describes only the last one.
std::string failure_text(const Progress& p) {
  std::string text;
  if (p.failed_sends > 0)
    text +=
        ", " + std::to_string(p.failed_sends) + " sends failed: " + net::error_text(p.last_failure);
  if (p.unsendable > 0)
    text += ", " + std::to_string(p.unsendable) + (p.unsendable == 1 ? " datagram" : " datagrams") +
            " unsendable: " + net::error_text(p.last_unsendable);
  return text;
}

}  // namespace

std::string status_text(const Progress& p, double fps) {
  return "frames " + std::to_string(p.frames) + "  datagrams " + std::to_string(p.datagrams) +
         format("  %.1f fps", fps) + fault_text(p.faults) + failure_text(p);
}

std::string summary_text(const Progress& p, double seconds, double fps, const std::string& target,
                         std::uint32_t seed) {
  return "sent " + std::to_string(p.frames) + " frames (" + std::to_string(p.datagrams) +
         " datagrams, " + std::to_string(p.bytes) + " bytes" + fault_text(p.faults) +
         failure_text(p) + ") to " + target + format(" in %.1f s, %.1f fps", seconds, fps) +
         ", seed " + std::to_string(seed);
}

std::string replay_summary_text(const Progress& p, std::uint64_t frames, const std::string& file,
                                const std::string& target, double seconds) {
  const std::string damaged =
      p.damaged == 0 ? ""
                     : ", " + std::to_string(p.damaged) +
                           (p.damaged == 1 ? " damaged record" : " damaged records") + " skipped";
  return "replayed " + std::to_string(p.datagrams) + " datagrams (" + std::to_string(p.bytes) +
         " bytes, " + std::to_string(frames) + " frames" + damaged + failure_text(p) + ") from " +
         file + " to " + target + format(" in %.1f s", seconds);
}

StatusLine::StatusLine(std::FILE* out, bool live, Clock::time_point start)
    : out_(out), live_(live), last_time_(start) {}

void StatusLine::update(const Progress& progress, Clock::time_point now) {
  const std::chrono::duration<double> since = now - last_time_;
  // Returning here leaves last_time_ and last_frames_ alone, so the skipped frames count in the
  // next rate: 18 frames over 0.6 s show as 30.0 fps.
  if (!live_ || since.count() < 0.5) return;
  const double fps = static_cast<double>(progress.frames - last_frames_) / since.count();
  const std::string text = status_text(progress, fps);
  // Blanks cover the rest of a longer earlier line.
  std::fprintf(out_, "\r%s%*s", text.c_str(),
               static_cast<int>(shown_ > text.size() ? shown_ - text.size() : 0), "");
  std::fflush(out_);
  // The length without the blanks: after 60 characters, a text of 55 is padded with 5, and the
  // next one only has to cover 55.
  shown_ = text.size();
  last_time_ = now;
  last_frames_ = progress.frames;
}

void StatusLine::note(const std::string& line) {
  // Above 0 means that a status line still stands on the terminal, so the note replaces it;
  // otherwise there is nothing to return over or blank out.
  if (shown_ > 0)
    std::fprintf(out_, "\r%s%*s\n", line.c_str(),
                 static_cast<int>(shown_ > line.size() ? shown_ - line.size() : 0), "");
  else
    std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
  // Without this reset, a summary after an error note would be padded as if the old status line
  // were still there.
  shown_ = 0;
}

void StatusLine::finish(const std::string& summary) { note(summary); }

}  // namespace sender
