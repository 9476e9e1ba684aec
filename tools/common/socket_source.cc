// The datagram source of a socket of the tool's own, on POSIX systems and Windows alike: the
// core socket layer receives, and places each arrival on the monotonic clock as it does for the
// viewer.
#include "common/datagram_source.h"

#include "common/tool_error.h"
#include "net/datagram_batch.h"
#include "net/socket.h"
#include "wire/wire_format.h"

namespace capture {
namespace {

#if FRAME_TOOLS_CAPTURE
constexpr char kBesideAViewer[] =
    "; to watch beside a running viewer, capture with --capture INTERFACE";
#else
constexpr char kBesideAViewer[] =
    "; a viewer or another program receives on it: end it, or send to another port (--port)";
#endif

class SocketSource : public DatagramSource {
 public:
  explicit SocketSource(std::uint16_t port) : port_(port), batch_(kBatch, kMaxDatagram) {
    if (net::SysError e = socket_.open()) throw tool::SystemError(e);
    // As the viewer asks, so that the probe rides out the same stalls. Where the system caps the
    // size it grants less without failing, so a failure is the socket's own.
    if (net::SysError e = socket_.request_receive_buffer(wire::RECEIVE_BUFFER_BYTES, granted_))
      throw tool::SystemError(e);
    if (net::SysError e = socket_.bind({net::kAnyAddress, port}))
      throw tool::UsageError("cannot receive on UDP port " + std::to_string(port) + ": " +
                             tool::failure_text(e) + kBesideAViewer);
  }

  Next next(capture::Datagram& out, std::chrono::milliseconds wait) override {
    if (next_ == batch_.size()) {
      bool readable = false;
      if (net::SysError e = socket_.wait_readable(wait, readable)) throw tool::SystemError(e);
      if (!readable) return Next::kIdle;
      next_ = 0;
      // A receive that fails ends the run: a socket error persists, and taking it for silence
      // would report that nothing arrives while the probe spins.
      if (net::SysError e = batch_.receive(socket_)) throw tool::SystemError(e);
    }
    const std::size_t i = next_++;
    const net::Received& r = batch_.received(i);
    out.time = r.arrival;
    out.timeline = r.monotonic_arrival;
    out.drops = r.drops;
    out.from = r.sender;
    out.to = net::Endpoint{net::kAnyAddress, port_};
    out.length = r.length;
    out.data = batch_.data(i);
    out.kept = r.truncated ? kMaxDatagram : r.length;
    return Next::kDatagram;
  }

  bool live() const override { return true; }

  std::optional<int> receive_buffer() const override { return granted_; }

  std::optional<int> grow_receive_buffer(int bytes) override {
    if (bytes <= granted_ / 2) return granted_;
    if (net::SysError e = socket_.request_receive_buffer(bytes, granted_))
      throw tool::SystemError(e);
    return granted_;
  }

 private:
  // Room for the largest datagram, so that a recording keeps every byte.
  static constexpr std::size_t kMaxDatagram = capture::kMaxUdpPayload;
  static constexpr std::size_t kBatch = 64;

  std::uint16_t port_;
  net::UdpSocket socket_;
  net::DatagramBatch batch_;
  std::size_t next_ = 0;
  int granted_ = 0;
};

}  // namespace

std::unique_ptr<DatagramSource> open_socket(std::uint16_t port) {
  return std::make_unique<SocketSource>(port);
}

}  // namespace capture
