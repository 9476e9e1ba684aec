// One HTTP POST of a JSON body to a hook's URL (Boost.Beast), on an io_context's thread: resolve,
// connect, send, and the answer's status line and header, all within one deadline, over a
// connection of its own that is closed after it. Redirects are not followed; the answer's body is
// not read.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "hub/notify/hook_url.h"

namespace hub {

struct PostOutcome {
  // Empty: the receiver took it (a 2xx answer). Else what went wrong, the same text for the same
  // kind of failure: "connection refused", "no answer within 3 s", "answered 500"...
  std::string failure;
};

// Starts the POST and returns at once; `done` is called on `io`'s thread exactly once, when it
// ended or the deadline passed.
void post_json(boost::asio::io_context& io, const HookUrl& url, std::string body,
               std::chrono::milliseconds deadline, std::function<void(PostOutcome)> done);

}  // namespace hub
