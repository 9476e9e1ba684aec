/*
 * Builds log lines and writes them to standard error. The printf-style functions pass their
 * arguments through log_formatted to formatted(), which makes the message, and log() then has
 * log_line add the prefix and writes the result with a single call. Whether lines carry a priority
 * is settled once for the process, at the first line logged. LogOnce stands apart: a caller asks
 * it first whether to log at all.
 */
#include "hub/base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace hub {
namespace {

// Each level's word and its syslog(3) priority, as sd-daemon(3) reads it at a line's start; in
// LogLevel's order.
struct LevelForm {
  const char* name;
  char priority;
};
// Indexed by the level's value in form_of, so a new LogLevel needs its entry at the same place.
constexpr LevelForm kLevels[] = {{"error", '3'}, {"warning", '4'}, {"info", '6'}, {"debug", '7'}};

const LevelForm& form_of(LogLevel level) { return kLevels[static_cast<std::size_t>(level)]; }

std::string formatted(const char* format, va_list arguments) {
  va_list again;
  // Measuring the length uses up the argument list it is given, so it gets a copy and the original
  // is left for the second pass.
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (length < 0) return format;  // an encoding error: the format itself says what was meant
  // One more than the length, for the terminator vsnprintf writes; pop_back then removes it.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.pop_back();
  return text;
}

}  // namespace

std::string log_line(LogLevel level, std::string_view component, std::string_view message,
                     bool journal) {
  std::string line;
  // 32 covers all that is added: at most 26 characters, with a priority and "warning".
  line.reserve(message.size() + component.size() + 32);
  const LevelForm& form = form_of(level);
  if (journal) line.append({'<', form.priority, '>'});
  line.append("frame-hub: ").append(component).append(": ").append(form.name);
  line.append(": ").append(message);
  // Only the message, still the line's tail at this point, is searched; the newline that ends the
  // line must therefore be added after this loop.
  for (std::size_t i = line.size() - message.size(); i < line.size(); ++i)
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  line.push_back('\n');
  return line;
}

bool stderr_is_journal() {
#if defined(_WIN32)
  return false;
#else
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
#endif
}

void log(LogLevel level, std::string_view component, std::string_view message) {
  // Found out at the first call and kept: standard error redirected later does not change the form
  // of the lines.
  static const bool journal = stderr_is_journal();
  const std::string line = log_line(level, component, message, journal);
  // One fwrite holds the stream's lock throughout, so lines from threads never interleave, nor
  // with what else the process writes there. Standard error is unbuffered: the line is out now.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

void log_formatted(LogLevel level, const char* component, const char* format, va_list arguments) {
  log(level, component, formatted(format, arguments));
}

}  // namespace

void log_error(const char* component, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_formatted(LogLevel::kError, component, format, arguments);
  va_end(arguments);
}

void log_warning(const char* component, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_formatted(LogLevel::kWarning, component, format, arguments);
  va_end(arguments);
}

void log_info(const char* component, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_formatted(LogLevel::kInfo, component, format, arguments);
  va_end(arguments);
}

bool LogOnce::allow(const std::string& kind) {
  // A full set still lets a known kind through to the insert, which refuses it as a repeat. No
  // lock is taken, so callers on several threads need their own.
  if (said_.size() >= kMaxKinds && said_.count(kind) == 0) return false;
  return said_.insert(kind).second;
}

}  // namespace hub
