#include "common/console.h"

#include "common/stop_bell.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>
#else
#include <unistd.h>

#include <csignal>
#endif

namespace tool {
namespace {

// Set before any handler is installed, and never again.
void (*stop_handler)() = nullptr;

#ifdef _WIN32
// Windows raises no SIGTERM: a console sends control events instead, to a handler on a thread of
// their own. Returning TRUE keeps the process alive so that it can end in order.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  stop_handler();
  StopBell::process().ring();
  return TRUE;
}
#else
void on_signal(int) {
  stop_handler();
  StopBell::process().ring();
}
#endif

}  // namespace

#ifdef _WIN32

bool error_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

void on_stop_request(void (*on_stop)()) {
  stop_handler = on_stop;
  StopBell::process();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

#else

bool error_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

void on_stop_request(void (*on_stop)()) {
  stop_handler = on_stop;
  StopBell::process();
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
}

#endif

}  // namespace tool
