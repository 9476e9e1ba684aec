// frame-hub under test: the real program started on loopback, and the plain TCP clients that
// talk to it as browsers, players and misbehaving clients do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_types.h"
#include "support/frames.h"
#include "support/subprocess.h"
#include "wire/wire_format.h"

namespace testing_support {

// frame-hub at `path` with `args`, its HTTP server on a port the system picks (read from its
// start-up lines) and no RTSP server; `env` and `capture_errors` as Subprocess takes them.
class HubProcess {
 public:
  HubProcess(const std::string& path, std::vector<std::string> args,
             std::vector<std::string> env = {}, bool capture_errors = false);
  // The same, the hub started by `command` (a program and its first arguments, for example
  // frame-hub.exe under wine: see support/wine.h), which must print its start-up lines within
  // `start_within`.
  HubProcess(std::vector<std::string> command, std::vector<std::string> args,
             std::vector<std::string> env, bool capture_errors,
             std::chrono::milliseconds start_within);
  std::uint16_t http_port() const { return http_port_; }
  Subprocess& process() { return *process_; }
  // Resident memory of the hub, from /proc (kB).
  long resident_kb() const;
  // Its peak resident memory so far (VmHWM, kB).
  long peak_kb() const;

 private:
  std::unique_ptr<Subprocess> process_;
  std::uint16_t http_port_ = 0;
};

// A TCP connection to 127.0.0.1, closed when it goes.
class TcpClient {
 public:
  // `receive_buffer`: bytes of kernel buffer asked for before connecting; 0 leaves the default.
  // `from`: the loopback address (host order) it connects from, as another machine would; 0
  // leaves it to the system (127.0.0.1).
  explicit TcpClient(std::uint16_t port, int receive_buffer = 0, std::uint32_t from = 0);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  int fd() const { return fd_; }
  // Sends all of `bytes`; false when the peer closed or reset the connection.
  bool send(const std::string& bytes);
  // What arrives within `wait`, at most `limit` bytes; nullopt once the peer has closed (or reset)
  // the connection and everything before was read.
  std::optional<std::string> receive(std::chrono::milliseconds wait, std::size_t limit = 65536);
  // Everything until the peer closes, or `timeout` passes; `closed` tells which.
  std::string receive_all(std::chrono::milliseconds timeout, bool* closed = nullptr);

 private:
  int fd_ = -1;
};

// What `client` receives up to the blank line that ends a response head (HTTP or RTSP), or until
// the peer closes or `timeout` passes (an upgraded or kept-alive connection stays open after its
// head).
std::string read_head(TcpClient& client, std::chrono::milliseconds timeout);

// `payload` as one WebSocket text message from a client (masked, as a client must send it), for a
// TcpClient past its upgrade to /live.
std::string websocket_text(const std::string& payload);

// A TCP port on 127.0.0.1 that nothing listens on now.
std::uint16_t free_tcp_port();

// A socket listening on 127.0.0.1:`port` (0: one the system picks), as another program holding
// the port would; closed when it goes. Throws std::runtime_error naming the call that failed.
class TcpListener {
 public:
  explicit TcpListener(std::uint16_t port = 0);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Whether a TcpListener can take 127.0.0.1:`port` now.
bool can_listen_on(std::uint16_t port);

// The value of header field `name` (case-insensitive) in `head`, an HTTP or RTSP response's
// status line and fields; an empty string without it.
std::string header_field(const std::string& head, const std::string& name);

// Descriptors process `pid` holds.
int descriptors_of(int pid);
// TCP connections on local port `port` in the network namespace of process `pid` that the peer
// has closed and this side not yet (CLOSE-WAIT), from /proc/PID/net/tcp.
int close_wait_connections(int pid, std::uint16_t port);

struct HttpResponse {
  int status = 0;    // 0: no status line came
  std::string head;  // status line and header fields
  std::string body;
  // The value of header field `name` (case-insensitive), or an empty string.
  std::string field(const std::string& name) const { return header_field(head, name); }
};

// A chunked body's bytes (Transfer-Encoding: chunked), as far as they came; `whole` tells
// whether its last chunk came.
std::string dechunked(const std::string& body, bool* whole = nullptr);

// Sends `request` as it is, from `from` as TcpClient takes it, and reads the answer until the hub
// closes the connection; a chunked body is given dechunked.
HttpResponse raw_request(std::uint16_t port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                         std::uint32_t from = 0);
// GET `path` with Connection: close and `extra` header lines (each ending in \r\n).
HttpResponse http_get(std::uint16_t port, const std::string& path, const std::string& extra = "");

// Parses a multipart/x-mixed-replace body (boundary "frame") as it arrives.
class MultipartReader {
 public:
  void feed(const std::string& bytes);
  // Complete parts not yet taken, each the bytes of one image.
  std::vector<std::string> take();
  // Whether every part so far had the layout the hub promises (boundary, Content-Type:
  // image/jpeg, Content-Length matching).
  bool well_formed() const { return well_formed_; }
  std::size_t parts_seen() const { return parts_seen_; }

 private:
  std::string buffer_;
  std::vector<std::string> parts_;
  std::size_t parts_seen_ = 0;
  bool well_formed_ = true;
};

// Reads the response head of an MJPEG stream from `client`, then its parts into `reader`
// until `count` parts came or `timeout` passed. Returns the response head.
std::string read_mjpeg(TcpClient& client, MultipartReader& reader, std::size_t count,
                       std::chrono::milliseconds timeout);

// Sends `frame` over and over from `from` to `to_port` (the viewer's) on loopback at `fps`, on a
// thread of its own, until it goes.
class FrameStreamer {
 public:
  FrameStreamer(net::Endpoint from, Frame frame, double fps = 30,
                std::uint16_t to_port = wire::RECEIVE_PORT);
  // `frames` in turn, a moving picture.
  FrameStreamer(net::Endpoint from, const std::vector<Frame>& frames, double fps = 30,
                std::uint16_t to_port = wire::RECEIVE_PORT);
  ~FrameStreamer();
  std::uint64_t frames_sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// A time as the hub's JSON gives it, "2026-12-16T04:00:00.123Z" (UTC, milliseconds).
std::chrono::system_clock::time_point parse_hub_time(const std::string& text);

}  // namespace testing_support
