#include "hub/base/thread_name.h"

namespace hub {

// SetThreadDescription is Windows 10's; the hub runs on Windows 7 and later.
void name_this_thread(const char*) noexcept {}

}  // namespace hub
