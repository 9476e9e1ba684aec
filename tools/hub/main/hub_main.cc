// frame-hub: every camera that streams to the port, served to browsers, media players and
// recorders over HTTP (and RTSP), for many viewers at once.
#include <atomic>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "common/tool_error.h"
#include "hub/main/hub.h"
#include "hub/main/hub_options.h"
#include "hub/main/open_files.h"

namespace {

std::atomic<bool> stop_requested{false};

void request_stop() { stop_requested = true; }

int run(int argc, char** argv) {
  const hub::HubCommandLine command = hub::parse_hub_command_line(argc, argv);
  if (!command.help.empty()) {
    std::fputs(command.help.c_str(), stdout);
    return 0;
  }
  hub::fit_open_file_limit(command.options.max_clients);
  hub::Hub hub(command.options);
  if (!command.options.config.empty())
    hub.reload_on_hangup([argc, argv] { return hub::parse_hub_command_line(argc, argv); },
                         command.file);
  hub.run(stop_requested, request_stop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // Each worker converts and encodes on its own thread: OpenCV's pool would only add threads
  // that every conversion waits for.
  cv::setNumThreads(0);
  return tool::run_program("frame-hub", [argc, argv] { return run(argc, argv); });
}
