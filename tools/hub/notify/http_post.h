// One HTTP request to a hook's URL (Boost.Beast), on an io_context's thread: resolve, connect,
// for https:// the TLS handshake with the receiver's certificate checked against the trusted ones
// and its name, send, and the answer's status line and header, all within one deadline, over a
// connection of its own that is closed after it. Redirects are not followed; the answer's body is
// not read.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "hub/notify/hook_request.h"
#include "hub/notify/hook_url.h"

namespace hub {

struct PostOutcome {
  // Empty: the receiver took it (a 2xx answer). Else what went wrong, the same text for the same
  // kind of failure: "connection refused", "no answer within 3 s", "answered 500"...
  std::string failure;
};

// What https:// receivers are checked against: the system's certificate store, and `ca_file`'s
// certificates (PEM) when given; TLS 1.2 at least. Throws std::runtime_error naming OpenSSL's
// reason when the file cannot be read.
boost::asio::ssl::context hook_tls(const std::string& ca_file);

// Starts the request and returns at once; `done` is called on `io`'s thread exactly once, when
// it ended or the deadline passed. `tls` serves https:// URLs and must outlive the request.
void send_request(boost::asio::io_context& io, boost::asio::ssl::context& tls, const HookUrl& url,
                  HookRequest request, std::chrono::milliseconds deadline,
                  std::function<void(PostOutcome)> done);

}  // namespace hub
