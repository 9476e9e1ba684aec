// frame-sender: streams test patterns, pictures, video or a camera to a frame viewer.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <opencv2/core/utils/logger.hpp>

#include "common/command_line.h"
#include "common/console.h"
#include "host_address.h"
#include "net/socket.h"
#include "pacer.h"
#include "picture.h"
#include "wire/frame_packer.h"
#ifdef FRAME_TOOLS_CAPTURE
#include "replay.h"
#endif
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

std::string failure(const net::SysError& e) {
  return std::string("frame-sender: ") + e.call + " failed: " + net::error_text(e.code) +
         " (error " + std::to_string(e.code) + ")";
}

int fail(const net::SysError& e) {
  std::fprintf(stderr, "%s\n", failure(e).c_str());
  return 1;
}

// Sends one datagram. A link that flaps or a route that comes and goes costs datagrams, not the
// stream: such a failure is counted in `progress` and nothing is returned. Any other failure is.
net::SysError send_counted(net::UdpSocket& socket, const std::uint8_t* data, std::size_t length,
                           net::Endpoint target, sender::Progress& progress) {
  if (net::SysError e = socket.send_to(data, length, target)) {
    if (!net::is_transient_send_error(e.code)) return e;
    ++progress.failed_sends;
    progress.last_failure = e.code;
    return {};
  }
  ++progress.datagrams;
  progress.bytes += length;
  return {};
}

// A socket that cannot take the address of --bind: the user's choice of address or port does not
// work here (not this machine's, or taken), which makes it a bad command line.
struct BindFailure {
  net::SysError error;
  std::string address;  // as typed
};

// Opens a socket that may send to a broadcast address: that is the user's choice, and the system
// would refuse it without this. With --bind it sends from that address (and port). Throws
// BindFailure when the socket cannot take that address.
net::SysError open_sending_socket(net::UdpSocket& socket, const sender::SenderOptions& options) {
  if (net::SysError e = socket.open()) return e;
  if (net::SysError e = socket.allow_broadcast()) return e;
  if (options.bind)
    if (net::SysError e = socket.bind(*options.bind)) throw BindFailure{e, options.bind_text};
  return {};
}

int run(const sender::SenderOptions& options, sender::FrameSource& source, net::Endpoint target) {
  net::UdpSocket socket;
  if (net::SysError e = open_sending_socket(socket, options)) return fail(e);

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
  net::SysError fatal;

  while (!fatal && !stop_requested && (options.frames == 0 || progress.frames < options.frames)) {
    if (!source.next(picture)) break;
    sender::Frame frame = sender::to_frame(picture);
    if (options.swap_bytes) sender::swap_bytes(frame);
    packed.pack(frame.data(), options.pack);
    const auto order = sender::plan_sends(wire::SLICE_COUNT, options.faults, rng, progress.faults);
    wait_until(pacer.next(Clock::now()));
    if (stop_requested) break;
    for (const int entry : order) {
      const bool malformed = entry < 0;
      const std::uint8_t* data = malformed ? garbage.data() : packed.data(entry);
      const std::size_t length = malformed ? sender::malformed_size(entry) : packed.length(entry);
      if ((fatal = send_counted(socket, data, length, target, progress))) break;
    }
    if (fatal) break;
    last_sent = Clock::now();
    if (progress.frames++ == 0) first_sent = last_sent;
    status.update(progress, last_sent);
  }
  if (fatal) status.note(failure(fatal));

  const std::chrono::duration<double> elapsed = Clock::now() - start,
                                      sending = last_sent - first_sent;
  // The rate between the first and the last frame: n frames span n - 1 periods.
  const double fps = progress.frames > 1 && sending.count() > 0
                         ? static_cast<double>(progress.frames - 1) / sending.count()
                         : 0;
  status.finish(sender::summary_text(progress, elapsed.count(), fps,
                                     options.host + ":" + std::to_string(options.port), seed));
  return fatal ? 1 : 0;
}

#ifdef FRAME_TOOLS_CAPTURE
// Sends the datagrams of `replay` as they fall due, each original sender's from a socket of its
// own, so that a receiver sees the recorded senders apart as it did in the field.
int run_replay(const sender::SenderOptions& options, sender::Replay& replay, net::Endpoint target) {
  tool::on_stop_request(request_stop);
  // Past this many senders (a flood from random ports), the rest share the last socket.
  constexpr std::size_t kMostSockets = 256;
  std::map<std::uint64_t, net::UdpSocket> sockets;
  net::UdpSocket* shared = nullptr;
  sender::Progress progress;
  capture::Datagram datagram;
  std::vector<std::uint8_t> bytes;
  const auto start = Clock::now();
  net::SysError fatal;
  for (Clock::time_point due; !fatal && !stop_requested && replay.next(datagram, bytes, due);) {
    wait_until(due);
    if (stop_requested) break;
    const std::uint64_t key = std::uint64_t{datagram.from.address} << 16 | datagram.from.port;
    auto found = sockets.find(key);
    net::UdpSocket* socket = found != sockets.end() ? &found->second : shared;
    if (!socket || (found == sockets.end() && sockets.size() < kMostSockets)) {
      socket = &sockets[key];
      if ((fatal = open_sending_socket(*socket, options))) break;
      shared = socket;
    }
    fatal = send_counted(*socket, bytes.data(), bytes.size(), target, progress);
  }
  if (fatal) std::fprintf(stderr, "%s\n", failure(fatal).c_str());
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  std::fprintf(stderr, "%s\n",
               sender::replay_summary_text(progress, replay.frames(), options.replay,
                                           options.host + ":" + std::to_string(options.port),
                                           elapsed.count())
                   .c_str());
  if (fatal) return 1;
  if (!replay.cut().empty()) {
    std::fprintf(stderr, "frame-sender: %s is cut short; replayed what came before: %s\n",
                 options.replay.c_str(), replay.cut().c_str());
    return 2;
  }
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  // OpenCV's own warnings (for example about a missing camera) would add lines to the one error
  // line that a bad source gets.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // FFmpeg, below OpenCV's video input, logs about damaged files itself (for example "moov atom
  // not found"); OpenCV hands it this level, AV_LOG_QUIET, unless the user chose another.
#ifndef _WIN32
  setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
#endif
  try {
    const sender::CommandLine command = sender::parse_command_line(argc, argv);
    if (!command.help.empty()) {
      std::fputs(command.help.c_str(), stdout);
      return 0;
    }
    const sender::SenderOptions& options = command.options;
    // Winsock must be up before a host name can be resolved.
    if (net::SysError e = net::start_socket_layer()) return fail(e);
    const net::Endpoint target{sender::resolve_ipv4(options.host), options.port};
    if (!options.replay.empty()) {
#ifdef FRAME_TOOLS_CAPTURE
      sender::Replay replay(options.replay, options.port, options.replay_fps, Clock::now());
      return run_replay(options, replay, target);
#else
      throw tool::UsageError("--replay is not available on Windows: this build reads no captures");
#endif
    }
    const auto source = sender::open_source(options.source);
    return run(options, *source, target);
  } catch (const tool::UsageError& e) {
    std::fprintf(stderr, "frame-sender: %s\n", e.what());
    return 2;
  } catch (const BindFailure& e) {
    std::fprintf(stderr, "frame-sender: --bind %s: %s failed: %s (error %d)\n", e.address.c_str(),
                 e.error.call, net::error_text(e.error.code).c_str(), e.error.code);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "frame-sender: %s\n", e.what());
    return 1;
  }
}
