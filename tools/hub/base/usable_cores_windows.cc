#include <algorithm>
#include <thread>

#include "hub/base/usable_cores.h"

namespace hub {

// Windows builds serve one receive socket and few cameras: every core counts.
unsigned usable_cores() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace hub
