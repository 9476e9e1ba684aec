// A TCP client of an MJPEG server: frame-hub's HTTP stream, or a bare TCP stream such as
// GStreamer's tcpserversink sends.
#pragma once

#include <string>

#include "net/socket_types.h"

namespace bench {

// What a client sends once connected: a GET of `path` for an HTTP server; nothing for an empty
// path (a bare TCP stream).
std::string stream_request(const std::string& path);

// A TCP socket connected to `server` that has sent stream_request(path); blocking. Ends the
// program with the failed call and the system's message.
int open_stream(net::Endpoint server, const std::string& path);

// "ADDR:PORT" from the command line, or the program ends saying what was wrong.
net::Endpoint endpoint_argument(const char* text);

}  // namespace bench
