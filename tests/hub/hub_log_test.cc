// The hub's logger without sockets: the line's form for a terminal and for the journal, lines
// written whole from many threads at once, the journal found by its stream, and the repeat
// limits on a clock the test sets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/base/log.h"

namespace {

using hub::LogLevel;
using namespace std::chrono_literals;

TEST(HubLogLine, NamesTheProgramTheComponentAndTheLevelWithThePriorityOnlyForTheJournal) {
  const struct {
    LogLevel level;
    const char* component;
    const char* message;
    bool journal;
    const char* line;
  } cases[] = {
      {LogLevel::kError, "record", "camera 1: stopped", false,
       "frame-hub: record: error: camera 1: stopped\n"},
      {LogLevel::kError, "record", "camera 1: stopped", true,
       "<3>frame-hub: record: error: camera 1: stopped\n"},
      {LogLevel::kWarning, "intake", "refused", false, "frame-hub: intake: warning: refused\n"},
      {LogLevel::kWarning, "intake", "refused", true, "<4>frame-hub: intake: warning: refused\n"},
      {LogLevel::kInfo, "mqtt", "up", true, "<6>frame-hub: mqtt: info: up\n"},
      {LogLevel::kDebug, "web", "x", true, "<7>frame-hub: web: debug: x\n"},
      // A message is one line whatever it holds (an exception's text, a file name).
      {LogLevel::kError, "events", "a\nb\r\nc", false, "frame-hub: events: error: a b  c\n"},
      {LogLevel::kError, "events", "", false, "frame-hub: events: error: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(hub::log_line(c.level, c.component, c.message, c.journal), c.line);
  }
}

// Standard error pointed at a file of the test's own while `body` runs; what was written there.
template <typename Body>
std::string stderr_of(const Body& body) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

// Threads that speak at once each get their lines whole, formatted as their arguments say: long
// lines (past a pipe's atomic 4096 bytes) included.
TEST(HubLog, LinesFromManyThreadsAtOnceComeOutWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string filler(5000, 'x');
  const std::string said = stderr_of([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          if (i % 2 == 0)
            hub::log_error("record", "thread %d line %d %s end", t, i, filler.c_str());
          else
            hub::log_warning("intake", "thread %d line %d %.1f MiB", t, i, 1.25);
      });
    for (std::thread& thread : threads) thread.join();
  });
  std::istringstream lines(said);
  const std::regex error("frame-hub: record: error: thread ([0-9]) line ([0-9]+) x{5000} end");
  const std::regex warning("frame-hub: intake: warning: thread ([0-9]) line ([0-9]+) 1\\.2 MiB");
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch found;
    ASSERT_TRUE(std::regex_match(line, found, error) || std::regex_match(line, found, warning))
        << line.substr(0, 200);
    const int thread = std::stoi(found[1]);
    // Each thread's lines in its order: none lost, none twice.
    ASSERT_EQ(std::stoi(found[2]), next[static_cast<std::size_t>(thread)]++);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// JOURNAL_STREAM names the stream systemd gave as standard error; the priority prefix is for it
// alone, not for a terminal or a file that standard error was pointed at since.
TEST(HubLog, StandardErrorIsTheJournalOnlyWhenJournalStreamNamesIt) {
  const char* before = std::getenv("JOURNAL_STREAM");
  const std::optional<std::string> kept =
      before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  std::string own;
  std::string other;
  bool unset = true;
  bool named = false;
  bool elsewhere = true;
  bool garbled = true;
  stderr_of([&] {
    struct stat status {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
    own = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
    ::unsetenv("JOURNAL_STREAM");
    unset = hub::stderr_is_journal();
    ::setenv("JOURNAL_STREAM", own.c_str(), 1);
    named = hub::stderr_is_journal();
    ::setenv("JOURNAL_STREAM", other.c_str(), 1);
    elsewhere = hub::stderr_is_journal();
    ::setenv("JOURNAL_STREAM", "journal", 1);
    garbled = hub::stderr_is_journal();
  });
  if (kept)
    ::setenv("JOURNAL_STREAM", kept->c_str(), 1);
  else
    ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(unset);
  EXPECT_TRUE(named) << own;
  EXPECT_FALSE(elsewhere) << other;
  EXPECT_FALSE(garbled);
}

// A repeated message: the first said at once, the next only once the period has passed since the
// last said, with the count of those held back in between.
TEST(HubLogEvery, SaysAtMostOncePerPeriodAndCountsWhatItHeldBack) {
  using Time = std::chrono::steady_clock::time_point;
  hub::LogEvery<> every(10s);
  const Time t0 = Time{} + 1000s;
  EXPECT_EQ(every.allow(t0), std::optional<std::uint64_t>(0));
  EXPECT_EQ(every.allow(t0), std::nullopt);
  EXPECT_EQ(every.allow(t0 + 9999ms), std::nullopt);
  EXPECT_EQ(every.allow(t0 + 10s), std::optional<std::uint64_t>(2));
  // The period runs from the last said, not from the first.
  EXPECT_EQ(every.allow(t0 + 19s), std::nullopt);
  EXPECT_EQ(every.allow(t0 + 20s), std::optional<std::uint64_t>(1));
  // Long silent: said at once, nothing held.
  EXPECT_EQ(every.allow(t0 + 1h), std::optional<std::uint64_t>(0));
  // A clock set back (another clock's time) is held back until the period has passed again.
  EXPECT_EQ(every.allow(t0), std::nullopt);
}

TEST(HubLogEvery, TheFirstIsSaidAtTheClocksStartToo) {
  hub::LogEvery<> every(10s);
  EXPECT_TRUE(every.allow(std::chrono::steady_clock::time_point{}));
}

// A kind said once, however often it happens; the kinds remembered are bounded, so that
// failures that name what a client sent cannot grow them without end.
TEST(HubLogOnce, SaysEachKindOnceAndRemembersABoundedNumber) {
  hub::LogOnce once;
  EXPECT_TRUE(once.allow("connection refused"));
  EXPECT_FALSE(once.allow("connection refused"));
  EXPECT_TRUE(once.allow("answered 302"));
  EXPECT_FALSE(once.allow("answered 302"));
  for (std::size_t i = 2; i < hub::LogOnce::kMaxKinds; ++i)
    EXPECT_TRUE(once.allow("kind " + std::to_string(i)));
  EXPECT_FALSE(once.allow("one too many"));
  EXPECT_FALSE(once.allow("one too many"));
  EXPECT_FALSE(once.allow("connection refused"));
}

}  // namespace
