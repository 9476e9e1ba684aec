// frame-probe: what the network delivers of a frame stream, why nothing shows, and recordings.
#include <atomic>
#include <cstdio>

#include <opencv2/core/utils/logger.hpp>

#include "common/command_line.h"
#include "common/console.h"
#include "common/datagram_source.h"
#include "common/tool_error.h"
#include "probe/probe_options.h"
#include "probe/probe_run.h"

namespace {

std::atomic<bool> stop_requested{false};

void request_stop() { stop_requested = true; }

}  // namespace

int main(int argc, char** argv) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  return tool::run_program("frame-probe", [&] {
    const probe::ProbeCommandLine command = probe::parse_probe_command_line(argc, argv);
    // Help ends the program before any source is opened.
    if (!command.help.empty()) {
      std::fputs(command.help.c_str(), stdout);
      return 0;
    }
    const probe::ProbeOptions& options = command.options;
    const auto source = !options.read.empty()      ? capture::open_file(options.read)
                        : !options.capture.empty() ? capture::open_live_capture(options.capture)
                                                   : capture::open_socket(options.port);
    tool::on_stop_request(request_stop);
    // The run keeps references to the options, the source and the stop flag, so all three must
    // outlive it.
    probe::ProbeRun probe(options, *source, stdout, stop_requested);
    std::string cut;
    try {
      cut = probe.run();
    } catch (const tool::SystemError&) {
      // The report of what arrived before the failure, then its one line.
      probe.summary({});
      // run() has already closed its totals when it throws this, so the summary above has its end
      // time; rethrowing leaves the error to run_program.
      throw;
    }
    probe.summary(cut);
    if (!cut.empty()) {
      // Goes to stderr so that JSON on stdout stays parseable; the text summary does not mention
      // the cut.
      std::fprintf(stderr, "frame-probe: %s is cut short; the report covers what came before: %s\n",
                   options.read.c_str(), cut.c_str());
      // A script can tell a partial report from a full one by this status.
      return 2;
    }
    return 0;
  });
}
