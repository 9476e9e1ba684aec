/*
 * Walks the top-level boxes of an MP4 file from its start and finds where the last usable one
 * ends. playable_length() does this through a read function alone, and trim_to_playable() gives it
 * a file's bytes and cuts the file at the result.
 */
#include "hub/mp4_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace hub {
namespace {

std::uint64_t big_endian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

// For boxes ftyp 24, moov 600, moof 100 and an mdat that says 1000 in a file of 1000 bytes, the
// walk reaches 724, finds only 276 bytes left and returns 624, the end of moov.
std::optional<std::uint64_t> playable_length(std::uint64_t size, const ReadAt& read) {
  std::uint64_t offset = 0;
  std::uint64_t playable = 0;
  bool first = true;
  while (offset < size) {
    // size(4) type(4), then a 64-bit size when the first says 1.
    std::array<std::uint8_t, 16> header{};
    const std::size_t got = read(offset, header.data(), header.size());
    if (got < 8) break;
    const std::uint64_t short_length = big_endian(header.data(), 4);
    const bool is_moof = std::memcmp(header.data() + 4, "moof", 4) == 0;
    if (first && std::memcmp(header.data() + 4, "ftyp", 4) != 0) return std::nullopt;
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
    // The length was compared with what is left, not added first, so a huge 64-bit length cannot
    // wrap round. It is at least the header's 8 or 16 bytes, so each turn moves on.
    offset += length;
    first = false;
    // A moof moves the offset but not the playable end, which waits for the box after it.
    if (!is_moof) playable = offset;
  }
  if (first) return std::nullopt;
  return playable;
}

std::optional<std::uint64_t> trim_to_playable(const std::string& path, std::string& error) {
  // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link.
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
  // ReadAt can only return a count, so a failed read looks like the file's end. The error is kept
  // here and checked before any cut; otherwise a read fault would cut off good fragments.
  int read_errno = 0;
  const ReadAt read = [fd, &read_errno](std::uint64_t offset, std::uint8_t* out,
                                        std::size_t length) -> std::size_t {
    const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (got < 0) read_errno = errno;
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  };
  const std::optional<std::uint64_t> playable = playable_length(size, read);
  // Stands for a whole file and also for one without a leading ftyp, which keeps its length.
  std::optional<std::uint64_t> result = size;
  if (read_errno != 0) {
    error = "pread of " + path + " failed: " + std::strerror(read_errno);
    result.reset();
  } else if (playable && *playable < size) {
    if (::ftruncate(fd, static_cast<off_t>(*playable)) != 0) {
      error = "ftruncate of " + path + " failed: " + std::strerror(errno);
      result.reset();
    } else {
      result = playable;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace hub
