/*
 * Hands out one process-wide pair of clock functions, built on the first call.
 */
#include "hub/base/clock.h"

namespace hub {

const Clock& real_clock() {
  static const Clock clock{[] { return std::chrono::steady_clock::now(); },
                           [] { return std::chrono::system_clock::now(); }};
  return clock;
}

}  // namespace hub
