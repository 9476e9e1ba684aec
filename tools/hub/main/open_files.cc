/*
 * Lifts the process's soft descriptor limit to the hard one, then refuses a client count that
 * would still not fit under it.
 */
#include "hub/main/open_files.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/tool_error.h"

namespace hub {

#ifdef _WIN32
// Winsock's sockets are no C library files: no limit of the process holds them.
void fit_open_file_limit(int) {}
#else
void fit_open_file_limit(int max_clients) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    throw tool::SystemError("getrlimit(RLIMIT_NOFILE)", std::strerror(errno));
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      throw tool::SystemError("setrlimit(RLIMIT_NOFILE)", std::strerror(errno));
  }
  // The cast makes the sum an rlim_t, like the limit it is compared with. For 200 clients it is
  // 264: a limit of 256 is refused, and the message offers 256 - 64 = 192.
  const rlim_t needed = static_cast<rlim_t>(max_clients) + kDescriptorsBesidesClients;
  // An unlimited process is let through first, so the conversion to long long below deals with a
  // finite limit.
  if (limit.rlim_cur != RLIM_INFINITY && needed > limit.rlim_cur) {
    const auto open_files = static_cast<long long>(limit.rlim_cur);
    throw tool::UsageError("--max-clients " + std::to_string(max_clients) +
                           " does not fit in the open-file limit of " + std::to_string(open_files) +
                           " (ulimit -n): the hub needs a descriptor per client and " +
                           std::to_string(kDescriptorsBesidesClients) + " besides, so at most " +
                           std::to_string(std::max(0LL, open_files - kDescriptorsBesidesClients)) +
                           " clients; raise the limit or lower --max-clients");
  }
}
#endif

}  // namespace hub
