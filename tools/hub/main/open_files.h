// The hub's open-file limit: one descriptor per client, and the hub's own besides.
#pragma once

namespace hub {

// The descriptors the hub holds besides its clients': standard streams, the cameras' socket, the
// web server's event loop and listener, the RTSP server's loop, listener and media, a connection
// being refused, and what the libraries open: 13 when idle with RTSP on, the rest room for the
// RTSP server's media pipelines.
constexpr int kDescriptorsBesidesClients = 64;

// Raises the soft open-file limit (RLIMIT_NOFILE) to the hard one; nothing on Windows. Throws
// tool::UsageError when `max_clients` clients and the hub's own descriptors do not fit in it,
// tool::SystemError when the limit cannot be read or set.
void fit_open_file_limit(int max_clients);

}  // namespace hub
