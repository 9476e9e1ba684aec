#include <pthread.h>

#include "hub/base/thread_name.h"

namespace hub {

// A name too long is refused (ERANGE) and the thread keeps the program's: nothing to report.
void name_this_thread(const char* name) noexcept { pthread_setname_np(pthread_self(), name); }

}  // namespace hub
