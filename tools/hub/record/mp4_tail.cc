#include "hub/record/mp4_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace hub {
namespace {

// A moov or moof larger than this is not read for its times (the hub's are under a kilobyte).
constexpr std::uint64_t kLargestReadBox = 1 << 20;

std::uint64_t big_endian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// The bytes of a box read whole, looked at from outside; every read is checked against its end.
class BoxBytes {
 public:
  BoxBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t size() const { return size_; }
  // `count` bytes (at most 8) at `at` as a big-endian number; nothing past the end.
  std::optional<std::uint64_t> number(std::size_t at, int count) const {
    if (at > size_ || size_ - at < static_cast<std::size_t>(count)) return std::nullopt;
    return big_endian(data_ + at, count);
  }
  // The contents (after the header) of the first child box of `type` among the boxes from
  // `from` on.
  std::optional<BoxBytes> child(std::string_view type, std::size_t from = 0) const {
    std::size_t at = from;
    while (at + 8 <= size_) {
      const std::uint64_t length = big_endian(data_ + at, 4);
      if (length < 8 || length > size_ - at) return std::nullopt;
      if (std::memcmp(data_ + at + 4, type.data(), 4) == 0)
        return BoxBytes(data_ + at + 8, static_cast<std::size_t>(length - 8));
      at += static_cast<std::size_t>(length);
    }
    return std::nullopt;
  }
  // The box at the end of `path` ("trak", "mdia", ...), each the first of its type.
  std::optional<BoxBytes> descend(std::initializer_list<std::string_view> path) const {
    std::optional<BoxBytes> box = *this;
    for (const std::string_view type : path) {
      box = box->child(type);
      if (!box) return std::nullopt;
    }
    return box;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// The track's time units per second, from a moov's contents; 0 when they cannot be read.
std::uint64_t timescale_of(const BoxBytes& moov) {
  const auto mdhd = moov.descend({"trak", "mdia", "mdhd"});
  if (!mdhd) return 0;
  const auto version = mdhd->number(0, 1);
  if (!version) return 0;
  return mdhd->number(*version == 1 ? 20 : 12, 4).value_or(0);
}

// A fragment's samples and the end of its last one, in the track's units, from a moof's contents.
struct FragmentTimes {
  std::uint64_t frames = 0;
  std::optional<std::uint64_t> end;
};
FragmentTimes times_of(const BoxBytes& moof) {
  FragmentTimes times;
  const auto traf = moof.child("traf");
  if (!traf) return times;
  const auto tfhd = traf->child("tfhd");
  const auto tfdt = traf->child("tfdt");
  const auto trun = traf->child("trun");
  if (!trun) return times;
  const std::uint64_t count = trun->number(4, 4).value_or(0);
  times.frames = count;
  if (!tfdt) return times;
  const auto version = tfdt->number(0, 1);
  const auto base = version ? tfdt->number(4, *version == 1 ? 8 : 4) : std::nullopt;
  if (!base) return times;
  const std::uint64_t trun_flags = trun->number(0, 4).value_or(0) & 0xffffff;
  std::uint64_t total = 0;
  if (trun_flags & 0x100) {  // a duration per sample
    std::size_t at = 8 + (trun_flags & 0x1 ? 4 : 0) + (trun_flags & 0x4 ? 4 : 0);
    const std::size_t stride =
        4u * static_cast<std::size_t>(((trun_flags & 0x100) != 0) + ((trun_flags & 0x200) != 0) +
                                      ((trun_flags & 0x400) != 0) + ((trun_flags & 0x800) != 0));
    if (count > trun->size() / stride) return times;
    for (std::uint64_t i = 0; i < count; ++i, at += stride) {
      const auto duration = trun->number(at, 4);
      if (!duration) return times;
      total += *duration;
    }
  } else {  // one duration for all, in the tfhd
    const std::uint64_t tfhd_flags = tfhd ? tfhd->number(0, 4).value_or(0) & 0xffffff : 0;
    if (!(tfhd_flags & 0x8)) return times;
    const std::size_t at = 8 + (tfhd_flags & 0x1 ? 8 : 0) + (tfhd_flags & 0x2 ? 4 : 0);
    const auto duration = tfhd->number(at, 4);
    if (!duration) return times;
    total = *duration * count;
  }
  times.end = *base + total;
  return times;
}

// A box of at most kLargestReadBox bytes at `offset`, read whole; empty when it cannot be.
std::vector<std::uint8_t> read_box(const ReadAt& read, std::uint64_t offset, std::uint64_t length) {
  if (length > kLargestReadBox) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  if (read(offset, bytes.data(), bytes.size()) != bytes.size()) return {};
  return bytes;
}

}  // namespace

std::optional<PlayablePart> playable_part(std::uint64_t size, const ReadAt& read) {
  std::uint64_t offset = 0;
  PlayablePart part;
  bool first = true;
  std::uint64_t timescale = 0;
  // The moof before, whose fragment its next box completes.
  bool after_moof = false;
  FragmentTimes moof;
  while (offset < size) {
    // size(4) type(4), then a 64-bit size when the first says 1.
    std::array<std::uint8_t, 16> header{};
    const std::size_t got = read(offset, header.data(), header.size());
    if (got < 8) break;
    const std::uint64_t short_length = big_endian(header.data(), 4);
    const std::string_view type(reinterpret_cast<const char*>(header.data()) + 4, 4);
    if (first && type != "ftyp") return std::nullopt;
    std::uint64_t length = short_length;
    std::uint64_t header_length = 8;
    if (short_length == 1) {
      if (got < 16) break;
      length = big_endian(header.data() + 8, 8);
      header_length = 16;
    } else if (short_length == 0) {
      length = size - offset;  // the box runs to the end of the file
    }
    // A length below its own header's, or past the file's end, is the cut (or damage): what
    // follows cannot be read as boxes.
    if (length < header_length || length > size - offset) break;
    const auto contents = [&]() -> std::optional<std::vector<std::uint8_t>> {
      auto bytes = read_box(read, offset, length);
      if (bytes.empty()) return std::nullopt;
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header_length));
      return bytes;
    };
    const bool is_moof = type == "moof";
    if (type == "moov") {
      if (const auto bytes = contents())
        timescale = timescale_of(BoxBytes(bytes->data(), bytes->size()));
    } else if (is_moof) {
      const auto bytes = contents();
      moof = bytes ? times_of(BoxBytes(bytes->data(), bytes->size())) : FragmentTimes{};
      after_moof = true;
    } else if (after_moof) {
      ++part.fragments;
      part.frames += moof.frames;
      if (moof.end && timescale > 0)
        part.end = std::chrono::nanoseconds(static_cast<std::int64_t>(
            static_cast<long double>(*moof.end) * 1e9L / static_cast<long double>(timescale)));
      after_moof = false;
    }
    offset += length;
    first = false;
    if (!is_moof) part.length = offset;
  }
  if (first) return std::nullopt;
  return part;
}

std::optional<std::uint64_t> playable_length(std::uint64_t size, const ReadAt& read) {
  const auto part = playable_part(size, read);
  if (!part) return std::nullopt;
  return part->length;
}

std::optional<PlayablePart> trim_to_playable(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "open of " + path + " failed: " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    error = "fstat of " + path + " failed: " + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  int read_errno = 0;
  const ReadAt read = [fd, &read_errno](std::uint64_t offset, std::uint8_t* out,
                                        std::size_t length) -> std::size_t {
    const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (got < 0) read_errno = errno;
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  };
  const std::optional<PlayablePart> playable = playable_part(size, read);
  std::optional<PlayablePart> result = playable.value_or(PlayablePart{size, 0, 0, {}, false});
  if (read_errno != 0) {
    error = "pread of " + path + " failed: " + std::strerror(read_errno);
    result.reset();
  } else if (playable && playable->length < size &&
             ::ftruncate(fd, static_cast<off_t>(playable->length)) != 0) {
    error = "ftruncate of " + path + " failed: " + std::strerror(errno);
    result.reset();
  }
  ::close(fd);
  return result;
}

}  // namespace hub
