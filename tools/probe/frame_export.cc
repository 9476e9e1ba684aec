/*
 * Writes frames as numbered PNG files into one folder, which the constructor makes or checks
 * before any frame comes. Each write reuses the same image and conversion buffers, so one exporter
 * handles one frame at a time.
 */
#include "probe/frame_export.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

#include "common/tool_error.h"
#include "wire/wire_format.h"

namespace probe {

FrameExporter::FrameExporter(const std::string& folder, int scale)
    : folder_(folder), scale_(scale), rimg_(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC2) {
  // An existing path is no error yet: stat below decides whether it is a folder.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    throw tool::UsageError("cannot make folder " + folder + ": " +
                           tool::failure_text(net::SysError{"mkdir", errno}));
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0)
    throw tool::UsageError("cannot export into " + folder + ": " +
                           tool::failure_text(net::SysError{"stat", errno}));
  if (!S_ISDIR(info.st_mode))
    throw tool::UsageError("cannot export into " + folder + ": not a folder");
}

void FrameExporter::write(const std::uint8_t* frame, std::uint64_t number) {
  std::memcpy(rimg_.data, frame, wire::FRAME_BYTES);
  picture::convert_and_scale_by(scale_, rimg_, buffers_);
  char name[32];
  // Numbers above 999999 simply get longer names; even 20 digits fit, with the ending zero, in the
  // 32 bytes.
  std::snprintf(name, sizeof name, "/frame-%06llu.png", static_cast<unsigned long long>(number));
  const std::string path = folder_ + name;
  bool written = false;
  try {
    // imwrite can fail by returning false or by throwing; both end in the same UsageError.
    written = cv::imwrite(path, buffers_.scaled);
  } catch (const cv::Exception&) {
  }
  if (!written) throw tool::UsageError("cannot write " + path);
}

}  // namespace probe
