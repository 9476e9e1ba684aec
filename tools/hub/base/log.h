// The hub's one voice for what it says while it runs: every line names the program, the part of
// the hub that speaks and how grave it is ("frame-hub: record: error: ..."), and goes to standard
// error whole. Under systemd, where standard error is the journal, each line starts with its
// syslog priority ("<3>"), which the journal keeps and strips; a terminal sees plain lines.
// The start-up lines on standard output are not background messages and do not come here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#if defined(__MINGW32__)
#define HUB_LOG_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define HUB_LOG_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace hub {

enum class LogLevel { kError, kWarning, kInfo, kDebug };

// The line as written: "frame-hub: <component>: <level>: <message>\n", with the level's syslog
// priority first when `journal`. A newline in `message` is written as a space, so that one
// message stays one line.
std::string log_line(LogLevel level, std::string_view component, std::string_view message,
                     bool journal);

// Whether standard error is the journal's stream: JOURNAL_STREAM ("device:inode", set by
// systemd) names the file standard error is. A child whose standard error was redirected
// elsewhere inherits the variable but not the stream, and writes plain lines.
bool stderr_is_journal();

// Writes the line to standard error in one piece, from any thread.
void log(LogLevel level, std::string_view component, std::string_view message);
void log_error(const char* component, const char* format, ...) HUB_LOG_FORMAT(2, 3);
void log_warning(const char* component, const char* format, ...) HUB_LOG_FORMAT(2, 3);
void log_info(const char* component, const char* format, ...) HUB_LOG_FORMAT(2, 3);

// A message that repeats, said at most once per `every` on the clock of `TimePoint` that the
// caller reads (so that the rule is tested with a time set, not waited for). Not locked: its
// owner's lock guards it.
template <typename TimePoint = std::chrono::steady_clock::time_point>
class LogEvery {
 public:
  explicit LogEvery(typename TimePoint::duration every) : every_(every) {}

  // When the message is to be said at `now`: how many times it was held back since the last
  // time it was said. Otherwise nullopt, and this time is counted as held back.
  std::optional<std::uint64_t> allow(TimePoint now) {
    if (last_ && now - *last_ < every_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_, 0);
  }

 private:
  typename TimePoint::duration every_;
  std::optional<TimePoint> last_;
  std::uint64_t held_ = 0;
};

// A message said once per kind (its key), whatever the number of times it happens. The kinds
// remembered are bounded: past kMaxKinds, a new kind is no longer said.
class LogOnce {
 public:
  static constexpr std::size_t kMaxKinds = 64;

  // Whether `kind` is to be said now: the first time it is seen.
  bool allow(const std::string& kind);

 private:
  std::set<std::string> said_;
};

}  // namespace hub
