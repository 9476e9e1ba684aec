#include "common/datagram_source.h"

#include <pcap/pcap.h>
#include <poll.h>

#include <cerrno>
#include <vector>

#include "common/tool_error.h"
#include "net/arrival_timeline.h"
#include "net/datagram_batch.h"
#include "net/socket.h"
#include "wire/wire_format.h"

namespace capture {
namespace {

// Waits until `fd` is readable or `wait` passes; a signal ends the wait. Throws
// tool::SystemError when poll fails otherwise.
bool wait_readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0 && errno != EINTR) throw tool::SystemError(net::SysError{"poll", errno});
  return ready == 1;
}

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
                             tool::failure_text(e) +
                             "; to watch beside a running viewer, capture with --capture "
                             "INTERFACE");
  }

  Next next(capture::Datagram& out, std::chrono::milliseconds wait) override {
    if (next_ == batch_.size()) {
      if (!wait_readable(socket_.native_handle(), wait)) return Next::kIdle;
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

class LiveCapture : public DatagramSource {
 public:
  explicit LiveCapture(const std::string& interface) {
    char error[PCAP_ERRBUF_SIZE] = "";
    handle_ = pcap_create(interface.c_str(), error);
    if (!handle_) throw tool::UsageError("cannot capture on " + interface + ": " + error);
    // Whole datagrams with their link-layer header; delivered at once, not in buffered blocks.
    pcap_set_snaplen(handle_, 65535 + 64);
    pcap_set_immediate_mode(handle_, 1);
    pcap_set_buffer_size(handle_, 16 * 1024 * 1024);
    const int activated = pcap_activate(handle_);
    if (activated < 0) {
      std::string why = pcap_geterr(handle_);
      if (activated == PCAP_ERROR_NO_SUCH_DEVICE) why = "no such interface";
      if (activated == PCAP_ERROR_PERM_DENIED)
        why = "no permission to capture (run as root or give the program CAP_NET_RAW)";
      pcap_close(handle_);
      handle_ = nullptr;
      throw tool::UsageError("cannot capture on " + interface + ": " + why);
    }
    link_type_ = pcap_datalink(handle_);
    bpf_program filter;
    if (!capture::known_link_type(link_type_) ||
        pcap_compile(handle_, &filter, "ip and udp", 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        pcap_setfilter(handle_, &filter) != 0 || pcap_setnonblock(handle_, 1, error) != 0) {
      const std::string why = capture::known_link_type(link_type_)
                                  ? std::string(pcap_geterr(handle_))
                                  : "its link type carries no IPv4 that frame-probe knows";
      pcap_close(handle_);
      handle_ = nullptr;
      throw tool::UsageError("cannot capture on " + interface + ": " + why);
    }
    pcap_freecode(&filter);
  }
  ~LiveCapture() override { pcap_close(handle_); }

  Next next(capture::Datagram& out, std::chrono::milliseconds wait) override {
    for (bool waited = false;; waited = true) {
      pcap_pkthdr* header = nullptr;
      const std::uint8_t* bytes = nullptr;
      const int result = pcap_next_ex(handle_, &header, &bytes);
      const net::ClockReading read = net::ClockReading::now();
      if (result == 1) {
        const capture::Decoded decoded =
            capture::decode_udp(link_type_, bytes, header->caplen, header->len, out);
        if (decoded == capture::Decoded::kDamaged) ++damaged_;
        if (decoded != capture::Decoded::kDatagram) continue;
        // The kernel's capture time of the packet, placed on the monotonic clock as the socket
        // layer places a received datagram's.
        out.time = capture::Time{} + std::chrono::duration_cast<capture::Time::duration>(
                                         std::chrono::seconds(header->ts.tv_sec) +
                                         std::chrono::microseconds(header->ts.tv_usec));
        out.timeline = arrivals_.place(out.time, read);
        return Next::kDatagram;
      }
      if (result == 0) arrivals_.emptied(read);
      // The interface went down, or the capture broke: nothing more will come.
      if (result < 0) throw tool::SystemError("pcap_next_ex", pcap_geterr(handle_));
      if (waited || !wait_readable(pcap_get_selectable_fd(handle_), wait)) return Next::kIdle;
    }
  }

  bool live() const override { return true; }
  std::optional<std::uint64_t> damaged() const override { return damaged_; }

  std::optional<std::uint64_t> missed() override {
    pcap_stat stats{};
    if (pcap_stats(handle_, &stats) != 0) return std::nullopt;
    return std::uint64_t{stats.ps_drop} + stats.ps_ifdrop;
  }

 private:
  pcap_t* handle_ = nullptr;
  int link_type_ = 0;
  std::uint64_t damaged_ = 0;
  net::ArrivalTimeline arrivals_;
};

class FileSource : public DatagramSource {
 public:
  explicit FileSource(const std::string& path) : reader_(path) {}

  Next next(capture::Datagram& out, std::chrono::milliseconds) override {
    switch (reader_.next(out)) {
      case capture::CaptureReader::Next::kDatagram:
        return Next::kDatagram;
      case capture::CaptureReader::Next::kEnd:
        return Next::kEnd;
      case capture::CaptureReader::Next::kCut:
        break;
    }
    return Next::kCut;
  }
  bool live() const override { return false; }
  std::string cut() const override { return reader_.cut(); }
  std::optional<std::uint64_t> damaged() const override { return reader_.damaged(); }

 private:
  capture::CaptureReader reader_;
};

}  // namespace

std::unique_ptr<DatagramSource> open_socket(std::uint16_t port) {
  return std::make_unique<SocketSource>(port);
}

std::unique_ptr<DatagramSource> open_live_capture(const std::string& interface) {
  return std::make_unique<LiveCapture>(interface);
}

std::unique_ptr<DatagramSource> open_file(const std::string& path) {
  return std::make_unique<FileSource>(path);
}

}  // namespace capture
