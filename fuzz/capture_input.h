// The input format of capture_fuzzer: the first byte says what the rest is.
//   0 to 6: one link-layer frame of kLinkTypes[byte] as a capture holds it, for decode_udp: two
//           bytes (little-endian) saying how many more bytes were on the wire than the capture
//           kept, then the kept bytes;
//   7:      a whole capture file (pcap or pcapng), read by frame-probe as --read reads it.
// The byte is taken modulo kInputKinds, so that every input is valid.
#pragma once

#include <pcap/dlt.h>

#include <array>
#include <cstdint>

namespace fuzzing {

constexpr std::array<int, 7> kLinkTypes = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_NULL,
                                           DLT_LOOP,   DLT_RAW,       DLT_IPV4};
constexpr std::uint8_t kCaptureFileInput = kLinkTypes.size();
constexpr std::uint8_t kInputKinds = kCaptureFileInput + 1;

}  // namespace fuzzing
