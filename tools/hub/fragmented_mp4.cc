#include "hub/fragmented_mp4.h"

#include <initializer_list>

namespace hub {
namespace {

// Boxes are written into a string: a box's length goes into its header once its content is in.
class Writer {
 public:
  std::string& bytes() { return bytes_; }
  void u8(std::uint32_t value) { bytes_.push_back(static_cast<char>(value & 0xff)); }
  void u16(std::uint32_t value) {
    u8(value >> 8);
    u8(value);
  }
  void u32(std::uint32_t value) {
    u16(value >> 16);
    u16(value & 0xffff);
  }
  void u64(std::uint64_t value) {
    u32(static_cast<std::uint32_t>(value >> 32));
    u32(static_cast<std::uint32_t>(value & 0xffffffff));
  }
  void zeros(std::size_t count) { bytes_.append(count, '\0'); }
  void text(std::string_view chars) { bytes_.append(chars); }

  // Opens a box of `type`; close() writes its length.
  std::size_t open(const char* type) {
    const std::size_t at = bytes_.size();
    u32(0);
    text(std::string_view(type, 4));
    return at;
  }
  // A full box: version and flags after the header.
  std::size_t open(const char* type, std::uint32_t version, std::uint32_t flags) {
    const std::size_t at = open(type);
    u32(version << 24 | flags);
    return at;
  }
  void close(std::size_t at) { put_u32(at, static_cast<std::uint32_t>(bytes_.size() - at)); }
  void put_u32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      bytes_[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i) & 0xff);
  }

  // The identity transform of tkhd and mvhd.
  void matrix() {
    for (const std::uint32_t value :
         {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
      u32(value);
  }

 private:
  std::string bytes_;
};

// Sample flags (ISO 14496-12, 8.8.3.1): a key frame depends on no other; any other frame does
// and is no sync sample.
constexpr std::uint32_t kKeyFlags = 0x02000000;
constexpr std::uint32_t kOtherFlags = 0x01010000;

}  // namespace

std::string FragmentedMp4::init_segment(int width, int height, std::string_view avc_configuration) {
  Writer w;
  const auto ftyp = w.open("ftyp");
  w.text("isom");
  w.u32(0x200);
  w.text("isomiso5avc1mp41");
  w.close(ftyp);

  const auto moov = w.open("moov");
  const auto mvhd = w.open("mvhd", 0, 0);
  w.u32(0);     // creation time
  w.u32(0);     // modification time
  w.u32(1000);  // the movie's timescale; its duration is the fragments'
  w.u32(0);
  w.u32(0x00010000);  // rate 1.0
  w.u16(0x0100);      // volume 1.0
  w.zeros(10);
  w.matrix();
  w.zeros(24);
  w.u32(2);  // next track ID
  w.close(mvhd);

  const auto trak = w.open("trak");
  const auto tkhd = w.open("tkhd", 0, 0x000003);  // enabled, in the movie
  w.u32(0);
  w.u32(0);
  w.u32(1);  // track ID
  w.u32(0);
  w.u32(0);  // duration: the fragments'
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(0);  // alternate group
  w.u16(0);  // volume: none for video
  w.u16(0);
  w.matrix();
  w.u32(static_cast<std::uint32_t>(width) << 16);
  w.u32(static_cast<std::uint32_t>(height) << 16);
  w.close(tkhd);

  const auto mdia = w.open("mdia");
  const auto mdhd = w.open("mdhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(kTimescale);
  w.u32(0);
  w.u16(0x55c4);  // language "und"
  w.u16(0);
  w.close(mdhd);
  const auto hdlr = w.open("hdlr", 0, 0);
  w.u32(0);
  w.text("vide");
  w.zeros(12);
  w.text(std::string_view("VideoHandler\0", 13));
  w.close(hdlr);

  const auto minf = w.open("minf");
  const auto vmhd = w.open("vmhd", 0, 1);
  w.zeros(8);  // graphics mode, colour
  w.close(vmhd);
  const auto dinf = w.open("dinf");
  const auto dref = w.open("dref", 0, 0);
  w.u32(1);
  const auto url = w.open("url ", 0, 1);  // the data is in this file
  w.close(url);
  w.close(dref);
  w.close(dinf);

  const auto stbl = w.open("stbl");
  const auto stsd = w.open("stsd", 0, 0);
  w.u32(1);
  const auto avc1 = w.open("avc1");
  w.zeros(6);
  w.u16(1);  // data reference index
  w.zeros(16);
  w.u16(static_cast<std::uint32_t>(width));
  w.u16(static_cast<std::uint32_t>(height));
  w.u32(0x00480000);  // 72 dpi
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);       // frames per sample
  w.zeros(32);    // compressor name
  w.u16(0x0018);  // depth
  w.u16(0xffff);
  const auto avcc = w.open("avcC");
  w.text(avc_configuration);
  w.close(avcc);
  w.close(avc1);
  w.close(stsd);
  // The samples are the fragments': the tables of the track itself are empty.
  for (const char* table : {"stts", "stsc", "stco"}) {
    const auto box = w.open(table, 0, 0);
    w.u32(0);
    w.close(box);
  }
  const auto stsz = w.open("stsz", 0, 0);
  w.u32(0);
  w.u32(0);
  w.close(stsz);
  w.close(stbl);
  w.close(minf);
  w.close(mdia);
  w.close(trak);

  const auto mvex = w.open("mvex");
  const auto trex = w.open("trex", 0, 0);
  w.u32(1);  // track ID
  w.u32(1);  // sample description
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.close(trex);
  w.close(mvex);
  w.close(moov);
  return std::move(w.bytes());
}

std::string FragmentedMp4::fragment(std::uint32_t sequence, std::uint64_t decode_time,
                                    const std::vector<Sample>& samples) {
  Writer w;
  const auto moof = w.open("moof");
  const auto mfhd = w.open("mfhd", 0, 0);
  w.u32(sequence);
  w.close(mfhd);
  const auto traf = w.open("traf");
  const auto tfhd = w.open("tfhd", 0, 0x020000);  // offsets from the moof
  w.u32(1);
  w.close(tfhd);
  const auto tfdt = w.open("tfdt", 1, 0);
  w.u64(decode_time);
  w.close(tfdt);
  // Per sample: its duration, size and flags; the data's offset from the moof.
  const auto trun = w.open("trun", 0, 0x000701);
  w.u32(static_cast<std::uint32_t>(samples.size()));
  const std::size_t data_offset = w.bytes().size();
  w.u32(0);
  std::size_t data = 0;
  for (const Sample& sample : samples) {
    w.u32(sample.duration);
    w.u32(static_cast<std::uint32_t>(sample.bytes.size()));
    w.u32(sample.key ? kKeyFlags : kOtherFlags);
    data += sample.bytes.size();
  }
  w.close(trun);
  w.close(traf);
  w.close(moof);
  w.put_u32(data_offset, static_cast<std::uint32_t>(w.bytes().size() - moof + 8));

  w.u32(static_cast<std::uint32_t>(data + 8));
  w.text("mdat");
  for (const Sample& sample : samples) w.text(sample.bytes);
  return std::move(w.bytes());
}

}  // namespace hub
