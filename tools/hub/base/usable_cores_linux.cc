#include <sched.h>

#include <algorithm>
#include <thread>

#include "hub/base/usable_cores.h"

namespace hub {

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Should the affinity be unreadable (it is the process's own: it cannot be), all of them.
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace hub
