// What ffprobe says of a file or a stream, for tests that check the hub's video as a player reads
// it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/command.h"

namespace testing_support {

// `ffprobe -v error OPTIONS -show_entries ENTRIES -of FORMAT LOCATION`, killed after `timeout`.
// `options` such as {"-select_streams", "v:0"}, {"-count_frames"}, {"-f", "mpjpeg"}.
CommandResult ffprobe(const std::string& location, const std::string& entries,
                      const std::string& format = "default=noprint_wrappers=1",
                      const std::vector<std::string>& options = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testing_support
