// A name for the calling thread, as top, perf and /proc/PID/task/TID/comm show it (at most 15
// characters on Linux), so that a hub's threads can be told apart from outside. Where the
// system keeps no names (this Windows build) it does nothing.
#pragma once

namespace hub {

void name_this_thread(const char* name) noexcept;

}  // namespace hub
