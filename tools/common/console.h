// What a companion program needs from the console it runs in, the same on POSIX systems and on
// Windows.
#pragma once

namespace tool {

// Whether standard error is a terminal (a console window on Windows), where a status line may be
// rewritten in place.
bool error_is_terminal();

// Has `on_stop` called when the user asks the program to stop: Ctrl+C or SIGTERM on POSIX
// systems; Ctrl+C, Ctrl+Break or closing the console window on Windows. It runs in a signal
// handler or on a thread of the system's, so it may only set an atomic flag. The process's
// StopBell (stop_bell.h) rings after it.
void on_stop_request(void (*on_stop)());

}  // namespace tool
