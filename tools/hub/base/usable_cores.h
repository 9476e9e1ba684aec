// The cores the hub may run on: those of its CPU affinity (taskset, a container's cpuset), not
// all the machine's, so that a hub held to two cores does not start a thread for each of 64.
#pragma once

namespace hub {

// At least 1.
unsigned usable_cores() noexcept;

}  // namespace hub
