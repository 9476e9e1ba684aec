/*
 * Delivers UDP datagrams through one interface, DatagramSource, from a live libpcap capture or
 * from a capture file. A caller opens either one and calls next() until it reports an end or
 * throws. The live source reads without blocking, polls when its queue is empty, reports idle if
 * nothing came, and places arrivals on the monotonic clock through arrivals_. The file source
 * passes on its reader's results and never reports idle. Failure to open a source is a UsageError,
 * failure while capturing a SystemError.
 */
#include "common/datagram_source.h"

#include <pcap/pcap.h>
#include <poll.h>

#include <cerrno>
#include <vector>

#include "common/capture_file.h"
#include "common/tool_error.h"
#include "net/arrival_timeline.h"

namespace capture {
namespace {

// Waits until the capture's `fd` is readable or `wait` passes; a signal ends the wait. Throws
// tool::SystemError when poll fails otherwise.
bool wait_readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0 && errno != EINTR) throw tool::SystemError(net::SysError{"poll", errno});
  // poll also counts an error or hang-up on the descriptor as ready; the caller then reads again
  // and gets the failure from pcap_next_ex.
  return ready == 1;
}

class LiveCapture : public DatagramSource {
 public:
  explicit LiveCapture(const std::string& interface) {
    char error[PCAP_ERRBUF_SIZE] = "";
    handle_ = pcap_create(interface.c_str(), error);
    if (!handle_) throw tool::UsageError("cannot capture on " + interface + ": " + error);
    // Whole datagrams with their link-layer header; delivered at once, not in buffered blocks.
    pcap_set_snaplen(handle_, 65535 + 64);
    // libpcap takes these settings only before pcap_activate().
    pcap_set_immediate_mode(handle_, 1);
    pcap_set_buffer_size(handle_, 16 * 1024 * 1024);
    const int activated = pcap_activate(handle_);
    // Positive results are libpcap's warnings and leave a working capture, so only negative ones
    // end it.
    if (activated < 0) {
      // Copied, since libpcap's text belongs to the handle, which is closed before the throw.
      std::string why = pcap_geterr(handle_);
      if (activated == PCAP_ERROR_NO_SUCH_DEVICE) why = "no such interface";
      if (activated == PCAP_ERROR_PERM_DENIED)
        why = "no permission to capture (run as root or give the program CAP_NET_RAW)";
      // The destructor does not run when the constructor throws, so the handle must be closed
      // here.
      pcap_close(handle_);
      handle_ = nullptr;
      throw tool::UsageError("cannot capture on " + interface + ": " + why);
    }
    link_type_ = pcap_datalink(handle_);
    bpf_program filter;
    // The chain stops at the first failure. An unknown link type is tested again for the message,
    // because libpcap sees no error in it.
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
    // Once set on the handle, the compiled program is no longer needed.
    pcap_freecode(&filter);
  }
  ~LiveCapture() override { pcap_close(handle_); }

  Next next(capture::Datagram& out, std::chrono::milliseconds wait) override {
    for (bool waited = false;; waited = true) {
      pcap_pkthdr* header = nullptr;
      const std::uint8_t* bytes = nullptr;
      const int result = pcap_next_ex(handle_, &header, &bytes);
      // Taken right after the fetch and before decoding, so that it lies close to the moment the
      // packet was read or the queue was found empty.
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
      // With nothing queued, a call waits at most once, then reads again before it reports idle.
      if (waited || !wait_readable(pcap_get_selectable_fd(handle_), wait)) return Next::kIdle;
    }
  }

  bool live() const override { return true; }
  std::optional<std::uint64_t> damaged() const override { return damaged_; }

  std::optional<std::uint64_t> missed() override {
    pcap_stat stats{};
    if (pcap_stats(handle_, &stats) != 0) return std::nullopt;
    // Widened before adding, so that two 32-bit counts cannot wrap: 4294967295 and 1 give
    // 4294967296.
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

  // The wait is unused: records are read straight from the file, without polling.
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

std::unique_ptr<DatagramSource> open_live_capture(const std::string& interface) {
  return std::make_unique<LiveCapture>(interface);
}

std::unique_ptr<DatagramSource> open_file(const std::string& path) {
  return std::make_unique<FileSource>(path);
}

}  // namespace capture
