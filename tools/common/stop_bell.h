// The process's stop bell: a descriptor that becomes readable, for good, once the program is
// asked to stop, so that a thread waiting on a socket wakes for the stop at once instead of
// looking at a flag on a timer. Rung by the stop request's handler (see console.h) and by
// whoever ends the program's receiving for another reason. Waiters check their flags when it
// rings: it never goes quiet again, so it means "stopping", never "look".
#pragma once

namespace tool {

class StopBell {
 public:
  // The one bell of the process, made at the first call (on_stop_request() makes it before it
  // installs a handler, so that the handler never does).
  static StopBell& process();

  // Safe in a signal handler.
  void ring() noexcept;
  // The descriptor to wait on beside a socket (POSIX); -1 where there is no bell (Windows:
  // waits there keep their period) or none could be made.
  int descriptor() const noexcept { return descriptor_; }

  StopBell(const StopBell&) = delete;
  StopBell& operator=(const StopBell&) = delete;

 private:
  StopBell() noexcept;
  int descriptor_ = -1;
};

}  // namespace tool
