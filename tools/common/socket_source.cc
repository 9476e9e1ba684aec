// The datagram source of a socket of the tool's own, on POSIX systems and Windows alike: the
// core socket layer receives, and places each arrival on the monotonic clock as it does for the
// viewer.
#include "common/datagram_source.h"

#include <algorithm>

#include "common/stop_bell.h"
#include "common/tool_error.h"
#include "net/datagram_batch.h"
#include "net/socket.h"
#include "wire/wire_format.h"

#if FRAME_TOOLS_CAPTURE
#include "common/udp_table.h"
#endif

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
  // `index`: which of the sockets sharing the port this one is (0 alone); `shared`: whether it
  // lets the others bind beside it.
  SocketSource(std::uint16_t port, int receive_buffer, std::size_t kept_bytes, bool shared,
               std::uint16_t index)
      : port_(port), index_(index), kept_bytes_(kept_bytes), batch_(kBatch, kept_bytes) {
    if (net::SysError e = socket_.open()) throw tool::SystemError(e);
    // Where the system caps the size it grants less without failing, so a failure is the
    // socket's own.
    if (net::SysError e = socket_.request_receive_buffer(receive_buffer, granted_))
      throw tool::SystemError(e);
    if (shared)
      if (net::SysError e = socket_.share_port()) throw tool::SystemError(e);
    if (net::SysError e = socket_.bind({net::kAnyAddress, port}))
      throw tool::UsageError("cannot receive on UDP port " + std::to_string(port) + ": " +
                             tool::failure_text(e) + kBesideAViewer);
  }

  Next next(capture::Datagram& out, std::chrono::milliseconds wait) override {
    if (next_ == batch_.size()) {
      const Next received = receive(wait);
      if (received != Next::kDatagram) return received;
    }
    fill(next_++, out);
    return Next::kDatagram;
  }

  Next next_batch(std::vector<Datagram>& out, std::chrono::milliseconds wait) override {
    out.clear();
    if (next_ == batch_.size()) {
      const Next received = receive(wait);
      if (received != Next::kDatagram) return received;
    }
    out.resize(batch_.size() - next_);
    for (Datagram& datagram : out) fill(next_++, datagram);
    return Next::kDatagram;
  }

  bool live() const override { return true; }

  bool wakes_for_stop() const override { return tool::StopBell::process().descriptor() >= 0; }

  std::optional<int> receive_buffer() const override { return granted_; }

 private:
  static constexpr std::size_t kBatch = 64;

  // Waits for the next batch.
  Next receive(std::chrono::milliseconds wait) {
    bool readable = false, stopping = false;
    if (net::SysError e =
            socket_.wait_readable(wait, readable, tool::StopBell::process().descriptor(), stopping))
      throw tool::SystemError(e);
    if (!readable) return Next::kIdle;
    next_ = 0;
    // A receive that fails ends the run: a socket error persists, and taking it for silence
    // would report that nothing arrives while the program spins.
    if (net::SysError e = batch_.receive(socket_)) throw tool::SystemError(e);
    return batch_.size() > 0 ? Next::kDatagram : Next::kIdle;
  }

  void fill(std::size_t i, Datagram& out) const {
    const net::Received& r = batch_.received(i);
    out.time = r.arrival;
    out.timeline = r.monotonic_arrival;
    out.drops = r.drops;
    out.socket = index_;
    out.from = r.sender;
    out.to = net::Endpoint{net::kAnyAddress, port_};
    out.length = r.length;
    out.data = batch_.data(i);
    out.kept = std::min(r.length, kept_bytes_);
  }

  std::uint16_t port_;
  std::uint16_t index_;
  std::size_t kept_bytes_;
  net::UdpSocket socket_;
  net::DatagramBatch batch_;
  std::size_t next_ = 0;
  int granted_ = 0;
};

}  // namespace

std::unique_ptr<DatagramSource> open_socket(std::uint16_t port) {
  // As the viewer asks, so that the probe rides out the same stalls; every byte kept, so that a
  // recording holds what came.
  return std::make_unique<SocketSource>(port, wire::RECEIVE_BUFFER_BYTES, kMaxUdpPayload, false, 0);
}

std::vector<std::unique_ptr<DatagramSource>> open_sockets(std::uint16_t port,
                                                          const SharedSockets& shared) {
  const std::size_t count = std::max<std::size_t>(shared.count, 1);
  std::vector<std::unique_ptr<DatagramSource>> sources;
  for (std::size_t i = 0; i < count; ++i)
    sources.push_back(std::make_unique<SocketSource>(port, shared.receive_buffer, shared.kept_bytes,
                                                     count > 1, static_cast<std::uint16_t>(i)));
#if FRAME_TOOLS_CAPTURE
  // A socket of the same user that shares the port too (another hub, say) would get part of
  // every sender's datagrams: found now rather than as frames that never complete.
  if (count > 1) {
    const auto sockets = tool::udp_sockets_on(port);
    if (sockets && sockets->size() > count)
      throw tool::UsageError("cannot receive on UDP port " + std::to_string(port) + ": " +
                             std::to_string(sockets->size() - count) +
                             " other socket(s) share it (another frame-hub?): end them, or send "
                             "to another port (--port)");
  }
#endif
  return sources;
}

}  // namespace capture
