// Capture files through libpcap: reading the UDP datagrams of a pcap or pcapng file (made by
// frame-probe, tcpdump, Wireshark, ...) and writing datagrams to a pcap file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/capture_timeline.h"
#include "common/udp_packet.h"

struct pcap;
struct pcap_dumper;

namespace capture {

class CaptureReader {
 public:
  // Opens `path`; throws tool::UsageError with one line naming it when it is no capture file
  // that libpcap reads, or holds a link type that decode_udp does not know.
  explicit CaptureReader(const std::string& path);
  ~CaptureReader() noexcept;
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  enum class Next {
    kDatagram,  // `out` holds the next UDP datagram over IPv4
    kEnd,       // the file ended where it should
    kCut,       // the file ends inside a record: cut() says how
  };
  // Skips records that hold no UDP datagram over IPv4 (counted in skipped()) and records of
  // UDP over IPv4 that decode_udp finds damaged (counted in damaged()). The datagram's
  // time is the file's; its timeline is that time on a CaptureTimeline of the whole file.
  Next next(Datagram& out);

  std::uint64_t skipped() const noexcept { return skipped_; }
  std::uint64_t damaged() const noexcept { return damaged_; }
  const std::string& cut() const noexcept { return cut_; }

 private:
  pcap* handle_ = nullptr;
  int link_type_ = 0;
  CaptureTimeline timeline_;
  std::uint64_t skipped_ = 0;
  std::uint64_t damaged_ = 0;
  std::string cut_;
};

// Writes datagrams to a pcap file as raw IPv4 packets (link type RAW), with nanosecond times.
class CaptureWriter {
 public:
  // Creates or truncates `path`; throws tool::UsageError naming it when it cannot.
  explicit CaptureWriter(const std::string& path);
  ~CaptureWriter() noexcept;
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  void write(const Datagram& datagram);
  // Flushes and closes the file; throws tool::UsageError when what was written did not reach it.
  void close();

 private:
  std::string path_;
  pcap* handle_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
  std::vector<std::uint8_t> packet_;
};

}  // namespace capture
