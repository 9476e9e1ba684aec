#include "common/capture_file.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>

#include "common/command_line.h"

namespace capture {
namespace {

// The latest time a classic pcap record can state (its seconds are 32 bits, unsigned).
constexpr std::int64_t kLastSecond = 0xffffffff;

Time time_of(const pcap_pkthdr& header) {
  // A pcapng record's 64-bit time can lie far beyond what Time holds in nanoseconds; such times
  // (and any before 1970) are held to the span a pcap record can state, so that the differences
  // between any two times stay in range.
  const std::int64_t seconds = std::clamp<std::int64_t>(header.ts.tv_sec, 0, kLastSecond);
  // With nanosecond precision libpcap puts nanoseconds into tv_usec.
  return Time{} + std::chrono::duration_cast<Time::duration>(
                      std::chrono::seconds(seconds) + std::chrono::nanoseconds(header.ts.tv_usec));
}

}  // namespace

CaptureReader::CaptureReader(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = "";
  handle_ =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
  if (!handle_) throw tool::UsageError("cannot read capture " + path + ": " + error);
  link_type_ = pcap_datalink(handle_);
  if (!known_link_type(link_type_)) {
    const char* name = pcap_datalink_val_to_name(link_type_);
    pcap_close(handle_);
    handle_ = nullptr;
    throw tool::UsageError("cannot read capture " + path + ": link type " +
                           (name ? name : std::to_string(link_type_)) +
                           " holds no IPv4 that frame tools know");
  }
}

CaptureReader::~CaptureReader() noexcept {
  if (handle_) pcap_close(handle_);
}

CaptureReader::Next CaptureReader::next(Datagram& out) {
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* bytes = nullptr;
    const int result = pcap_next_ex(handle_, &header, &bytes);
    if (result == PCAP_ERROR_BREAK) return Next::kEnd;
    if (result != 1) {
      // libpcap reports a file that ends inside a record, or a record it cannot make sense of
      // after valid ones, as an error; what came before was delivered.
      cut_ = pcap_geterr(handle_);
      return Next::kCut;
    }
    switch (decode_udp(link_type_, bytes, header->caplen, header->len, out)) {
      case Decoded::kDatagram:
        out.time = time_of(*header);
        out.timeline = timeline_.place(out.time);
        return Next::kDatagram;
      case Decoded::kOther:
        ++skipped_;
        break;
      case Decoded::kDamaged:
        ++damaged_;
        break;
    }
  }
}

CaptureWriter::CaptureWriter(const std::string& path) : path_(path) {
  handle_ = pcap_open_dead_with_tstamp_precision(DLT_RAW, 65535, PCAP_TSTAMP_PRECISION_NANO);
  if (!handle_) throw tool::UsageError("cannot write capture " + path);
  dumper_ = pcap_dump_open(handle_, path.c_str());
  if (!dumper_) {
    const std::string error = pcap_geterr(handle_);
    pcap_close(handle_);
    handle_ = nullptr;
    throw tool::UsageError("cannot write capture " + path + ": " + error);
  }
}

CaptureWriter::~CaptureWriter() noexcept {
  if (dumper_) pcap_dump_close(dumper_);
  if (handle_) pcap_close(handle_);
}

void CaptureWriter::write(const Datagram& datagram) {
  encode_raw_ipv4(datagram, packet_);
  pcap_pkthdr header{};
  const auto since_epoch = datagram.time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  header.ts.tv_sec = static_cast<time_t>(seconds.count());
  header.ts.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  header.caplen = static_cast<bpf_u_int32>(packet_.size());
  header.len =
      static_cast<bpf_u_int32>(kRawHeaderBytes + std::min(datagram.length, kMaxUdpPayload));
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, packet_.data());
}

void CaptureWriter::close() {
  if (!dumper_) return;
  const bool flushed = pcap_dump_flush(dumper_) == 0 && !std::ferror(pcap_dump_file(dumper_));
  pcap_dump_close(dumper_);
  dumper_ = nullptr;
  if (!flushed) throw tool::UsageError("cannot write capture " + path_);
}

}  // namespace capture
