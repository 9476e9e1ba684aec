/*
 * Reads the drawn areas of all cameras once at construction, lays them over the CameraBook, and
 * then takes changes one camera at a time. put() prepares the complete next map, has write() store
 * it, and only afterwards makes it current and passes the camera's areas to the book. The file is
 * one object from address to areas, written with areas_json() and read back with read_areas().
 */
#include "hub/motion/drawn_areas.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/datagram.h"
#include "common/ipv4_text.h"
#include "hub/base/log.h"
#include "hub/motion/areas_text.h"

namespace hub {
namespace {

// Takes errno as it is on entry, so it has to be called before any cleanup that may change it.
std::runtime_error system_error(const std::string& call, const std::string& path) {
  return std::runtime_error(call + " " + path + ": " + std::strerror(errno));
}

std::map<std::uint32_t, MotionAreas> read_file(const std::string& path) {
  std::map<std::uint32_t, MotionAreas> all;
  std::ifstream in(path);
  if (!in) {
    // No file yet is the normal first start and gives an empty map; other failures to open are
    // errors.
    if (errno == ENOENT) return all;
    throw system_error("open", path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw system_error("read", path);
  YAML::Node top;
  try {
    top = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  // An empty file loads as a null node and is refused here, while {} is a valid file without
  // cameras.
  if (!top.IsMap()) throw std::runtime_error(path + ": expected one JSON object of cameras");
  for (const auto& item : top) {
    const auto address = tool::parse_ipv4(item.first.IsScalar() ? item.first.Scalar() : "");
    if (!address)
      throw std::runtime_error(path + ":" + std::to_string(item.first.Mark().line + 1) +
                               ": expected a camera's IPv4 address");
    try {
      // An address that appears twice keeps its later entry.
      all[*address] = read_areas(item.second);
    } catch (const AreasError& e) {
      throw std::runtime_error(path + ":" + std::to_string(e.line()) + ": " + e.what());
    }
  }
  return all;
}

}  // namespace

DrawnAreas::DrawnAreas(std::string path, CameraBook& book) : path_(std::move(path)), book_(book) {
  if (path_.empty()) return;
  try {
    // Assigned only when the whole file was read: one bad entry discards every camera's areas.
    // areas_ then stays empty, and the next put() writes a file with just its own camera.
    areas_ = read_file(path_);
  } catch (const std::exception& e) {
    log_error("areas", "%s; the areas drawn on the page are not used", e.what());
    return;
  }
  for (const auto& [address, areas] : areas_) {
    book_.draw(address, areas);
    log_info("areas",
             "camera %s: the masks and zones drawn on the page (%s) are used in place of the "
             "configuration's",
             capture::address_text(address).c_str(), path_.c_str());
  }
}

void DrawnAreas::put(std::uint32_t address, const MotionAreas& areas) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty())
    throw std::runtime_error(
        "this hub keeps no files for the areas drawn on the page: start it with --record or "
        "--events");
  // The change is made on a copy, so a throw from the checks or from write() leaves areas_ and the
  // book as they were.
  auto next = areas_;
  next[address] = areas;
  // Counted after the insertion: with 256 cameras kept, a change to one of them passes and a 257th
  // address is refused.
  if (next.size() > kMaxCameras)
    throw std::runtime_error("the areas of at most " + std::to_string(kMaxCameras) +
                             " cameras are kept");
  write(next);
  areas_ = std::move(next);
  book_.draw(address, areas);
  log_info("areas", "camera %s: the masks and zones drawn on the page are kept in %s",
           capture::address_text(address).c_str(), path_.c_str());
}

void DrawnAreas::write(const std::map<std::uint32_t, MotionAreas>& all) const {
  std::string text = "{";
  // A size above 1 means that an entry already follows the opening brace, so a comma is due.
  for (const auto& [address, areas] : all)
    text += (text.size() > 1 ? ",\n\"" : "\n\"") + capture::address_text(address) +
            "\": " + areas_json(areas);
  text += "\n}\n";
  // A crash leaves the old file or the new one, whole: never a part of either.
  const std::string temporary = path_ + ".new";
  // The temporary file lies beside the real one, because rename() cannot cross file systems.
  // O_TRUNC empties one left over from an interrupted run.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw system_error("open", temporary);
  for (std::size_t done = 0; done < text.size();) {
    // write() may take fewer bytes than offered; the loop goes on from `done`. An interrupted call
    // is repeated from the same place.
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      // Built before close() and unlink(), which could overwrite errno.
      const auto error = system_error("write", temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      throw error;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // The contents must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    const auto error = system_error("fsync", temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    throw error;
  }
  if (::close(fd) != 0) throw system_error("close", temporary);
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    const auto error = system_error("rename", temporary);
    ::unlink(temporary.c_str());
    throw error;
  }
  // The rename itself is made durable by syncing the folder that holds the file.
  const auto slash = path_.find_last_of('/');
  // The slash is kept so that a file in the root works: "/a.json" gives "/", "/data/a.json" gives
  // "/data/", and "a.json" gives ".".
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw system_error("open", folder);
  const int synced = ::fsync(dir);
  ::close(dir);
  if (synced != 0) throw system_error("fsync", folder);
}

}  // namespace hub
