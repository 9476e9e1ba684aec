// frame-sender: streams test patterns, pictures, video or a camera to a frame viewer.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <random>
#include <thread>

#include <opencv2/core/utils/logger.hpp>

#include "common/command_line.h"
#include "common/console.h"
#include "host_address.h"
#include "intake/frame_packer.h"
#include "intake/socket.h"
#include "pacer.h"
#include "picture.h"
#include "sender_options.h"
#include "status_line.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stop_requested{false};

void request_stop() { stop_requested = true; }

// Sleeps until `due`, waking early when a stop was requested.
void wait_until(Clock::time_point due) {
  for (auto now = Clock::now(); now < due && !stop_requested; now = Clock::now())
    std::this_thread::sleep_for(
        std::min<Clock::duration>(due - now, std::chrono::milliseconds(100)));
}

int fail(const char* what, int code) {
  std::fprintf(stderr, "frame-sender: %s failed with error code %d\n", what, code);
  return 1;
}

int run(const sender::SenderOptions& options, sender::FrameSource& source, net::Endpoint target) {
  net::UdpSocket socket;
  if (net::SysError e = socket.open()) return fail(e.call, e.code);

  tool::on_stop_request(request_stop);

  const std::uint32_t seed = options.seed ? *options.seed : std::random_device{}();
  std::mt19937 rng(seed);
  const auto start = Clock::now();
  sender::Pacer pacer(options.fps, start);
  sender::StatusLine status(stderr, !options.quiet && tool::error_is_terminal(), start);
  sender::Progress progress;
  wire::PackedFrame packed;
  // Malformed datagrams carry bytes that no picture would: all 0xA5.
  const std::vector<std::uint8_t> garbage(sender::kMalformedSizes.back(), 0xA5);
  cv::Mat picture;
  Clock::time_point first_sent, last_sent;

  while (!stop_requested && (options.frames == 0 || progress.frames < options.frames)) {
    if (!source.next(picture)) break;
    packed.pack(sender::to_frame(picture).data(), options.pack);
    const auto order = sender::plan_sends(wire::SLICE_COUNT, options.faults, rng, progress.faults);
    wait_until(pacer.next(Clock::now()));
    if (stop_requested) break;
    for (const int entry : order) {
      const bool malformed = entry < 0;
      const std::uint8_t* data = malformed ? garbage.data() : packed.data(entry);
      const std::size_t length = malformed ? sender::malformed_size(entry) : packed.length(entry);
      if (net::SysError e = socket.send_to(data, length, target)) return fail(e.call, e.code);
      ++progress.datagrams;
      progress.bytes += length;
    }
    last_sent = Clock::now();
    if (progress.frames++ == 0) first_sent = last_sent;
    status.update(progress, last_sent);
  }

  const std::chrono::duration<double> elapsed = Clock::now() - start,
                                      sending = last_sent - first_sent;
  // The rate between the first and the last frame: n frames span n - 1 periods.
  const double fps = progress.frames > 1 && sending.count() > 0
                         ? static_cast<double>(progress.frames - 1) / sending.count()
                         : 0;
  status.finish(sender::summary_text(progress, elapsed.count(), fps,
                                     options.host + ":" + std::to_string(options.port), seed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenCV's own warnings (for example about a missing camera) would add lines to the one error
  // line that a bad source gets.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  try {
    const sender::CommandLine command = sender::parse_command_line(argc, argv);
    if (!command.help.empty()) {
      std::fputs(command.help.c_str(), stdout);
      return 0;
    }
    const sender::SenderOptions& options = command.options;
    // Winsock must be up before a host name can be resolved.
    if (net::SysError e = net::start_socket_layer()) return fail(e.call, e.code);
    const net::Endpoint target{sender::resolve_ipv4(options.host), options.port};
    const auto source = sender::open_source(options.source);
    return run(options, *source, target);
  } catch (const tool::UsageError& e) {
    std::fprintf(stderr, "frame-sender: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "frame-sender: %s\n", e.what());
    return 1;
  }
}
