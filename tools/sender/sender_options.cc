#include "sender_options.h"

#include <CLI/CLI.hpp>

#include "common/command_line.h"
#include "common/help_format.h"
#include "common/ipv4_text.h"

namespace sender {
namespace {

// The figures must agree with each other and with the wire format: 160 x 120 words of 2 bytes are
// 38400 bytes, and so are 38 x 1000 + 400.
const char* const kDescription =
    "Streams pictures to a frame viewer over UDP: every frame is 160x120 RGB565, little-endian,\n"
    "sent as 38 datagrams of 1 header byte + 1000 payload bytes and one of 1 + 400.\n"
    "Pictures of another size are scaled to fit whole, keeping their aspect ratio, and\n"
    "letterboxed on black (never cropped). Sources: --pattern (the default, bars), --image,\n"
    "--video or --camera, at most one. While running, a status line on standard error is\n"
    "updated in place when that is a terminal; a summary line ends every run.";

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine result;
  SenderOptions& o = result.options;
  CLI::App app(kDescription, "frame-sender");
  app.get_formatter()->column_width(34);
#ifdef _WIN32
  app.footer(
      "On Windows: images in PNG, JPEG, BMP, PPM/PGM/PBM, PFM, Sun raster and Radiance HDR\n"
      "format (no TIFF), cameras through DirectShow, and no --video or --replay.");
#endif

  app.add_option("--host", o.host, "Receiver host name or IPv4 address")->capture_default_str();
  tool::add_port_option(app, o.port, "Receiver UDP port");
  auto* bind_option =
      app.add_option("--bind", o.bind_text,
                     "Send from this local IPv4 address, and from this port if given, for "
                     "example 127.0.0.2 to play a second camera from this machine")
          ->check(CLI::Validator(
              [](std::string& text) {
                return tool::parse_ipv4_endpoint(text)
                           ? std::string()
                           : "'" + text + "' is not an IPv4 address with an optional port 1-65535";
              },
              "ADDR[:PORT]"));
  auto* fps_option = app.add_option("--fps", o.fps, "Frames per second")
                         ->check(tool::finite())
                         ->check(CLI::Range(1e-3, 1e4))
                         ->capture_default_str();
  // Signed, so that a negative count gets the range message and not a conversion error.
  std::int64_t frames = 0;
  app.add_option("--frames", frames, "Frames to send, then stop; 0 sends until stopped")
      ->check(tool::not_negative())
      ->check(tool::within_64_bits())
      ->capture_default_str();

  std::string pattern = "bars";
  auto* pattern_option =
      app.add_option("--pattern", pattern,
                     "Test pattern: bars, gradient (moving), counter (frame number) or "
                     "solid:0xRRRR (one RGB565 word)")
          ->check(CLI::Validator(
              [](std::string& text) {
                return parse_pattern(text) ? std::string()
                                           : "unknown pattern '" + text +
                                                 "' (bars, gradient, counter or solid:0xRRRR)";
              },
              "PATTERN"))
          ->capture_default_str();
  std::string image, video;
  auto* image_option = app.add_option("--image", image, "Still image file, sent in every frame")
                           ->check(CLI::ExistingFile);
  auto* video_option = app.add_option("--video", video, "Video file, one picture per frame")
                           ->check(CLI::ExistingFile);
  app.add_flag("--loop", o.source.loop, "With --video: start again at its end")
      ->needs(video_option);
  auto* camera_option =
      app.add_option("--camera", o.source.camera, "Camera device index (0: /dev/video0)")
          ->check(tool::not_negative());
  pattern_option->excludes(image_option)->excludes(video_option)->excludes(camera_option);
  image_option->excludes(video_option)->excludes(camera_option);
  video_option->excludes(camera_option);

  const std::string faults = "Faults";
  app.add_option("--drop", o.faults.drop, "Probability that a datagram is not sent")
      ->check(tool::finite())
      ->check(CLI::Range(0.0, 1.0))
      ->group(faults);
  app.add_option("--duplicate", o.faults.duplicate, "Probability that a datagram is sent twice")
      ->check(tool::finite())
      ->check(CLI::Range(0.0, 1.0))
      ->group(faults);
  app.add_option("--reorder", o.faults.reorder,
                 "Probability that a datagram is sent after the next one")
      ->check(tool::finite())
      ->check(CLI::Range(0.0, 1.0))
      ->group(faults);
  app.add_option(
         "--malformed", o.faults.malformed,
         "Probability that a malformed datagram (0, 1, 402, 1002, 2000 or 65507 bytes) goes "
         "out before a datagram")
      ->check(tool::finite())
      ->check(CLI::Range(0.0, 1.0))
      ->group(faults);
  app.add_option("--payload", o.pack.payload,
                 "Payload bytes per full slice; the last slice carries the next 400 at most, and "
                 "frame bytes beyond that are not sent")
      ->check(CLI::Range(std::size_t{0}, wire::FULL_PAYLOAD_BYTES))
      ->capture_default_str()
      ->group(faults);
  int header = o.pack.header;
  app.add_option("--header", header, "Header byte of every datagram")
      ->check(CLI::Range(0, 255))
      ->capture_default_str()
      ->group(faults);
  std::uint32_t seed = 0;
  auto* seed_option =
      app.add_option("--seed", seed, "Seed of the fault draws, to repeat a run (default: random)")
          ->group(faults);
  app.add_flag("--quiet", o.quiet,
               "No running status line (the summary line and errors are still printed)");
  auto* swap_option = app.add_flag(
      "--swap-bytes", o.swap_bytes,
      "Send every 16-bit word high byte first (big-endian), as a misconfigured device does");
  auto* replay_option =
      app.add_option("--replay", o.replay,
                     "Send the datagrams for --port of this capture file (pcap or pcapng) with "
                     "their original timing, or frame by frame with --fps")
          ->check(CLI::ExistingFile);
  for (CLI::Option* frame_option :
       {pattern_option, image_option, video_option, camera_option, swap_option})
    replay_option->excludes(frame_option);
  for (const char* name : {"--frames", "--drop", "--duplicate", "--reorder", "--malformed",
                           "--payload", "--header", "--seed"})
    replay_option->excludes(app.get_option(name));

  tool::name_values(app, {{"--host", "HOST"},
                          {"--bind", "ADDR[:PORT]"},
                          {"--fps", "FPS"},
                          {"--frames", "N"},
                          {"--pattern", "PATTERN"},
                          {"--image", "FILE"},
                          {"--video", "FILE"},
                          {"--camera", "INDEX"},
                          {"--drop", "P"},
                          {"--duplicate", "P"},
                          {"--reorder", "P"},
                          {"--malformed", "P"},
                          {"--payload", "BYTES"},
                          {"--header", "BYTE"},
                          {"--seed", "N"},
                          {"--replay", "FILE"}});
  result.help = tool::parse_or_help(app, argc, argv);
  if (!result.help.empty()) return result;

  if (!bind_option->empty()) {
    o.bind = tool::parse_ipv4_endpoint(o.bind_text);
    // Each recorded sender replays from a socket of its own, and only one can hold a port.
    if (!replay_option->empty() && o.bind->port != 0)
      throw tool::UsageError(
          "--bind with --replay takes an address without a port: each "
          "recorded sender sends from a port of its own");
  }
  if (!replay_option->empty() && !fps_option->empty()) o.replay_fps = o.fps;
  if (!image_option->empty()) {
    o.source.kind = SourceOptions::Kind::image;
    o.source.path = image;
  } else if (!video_option->empty()) {
    o.source.kind = SourceOptions::Kind::video;
    o.source.path = video;
  } else if (!camera_option->empty()) {
    o.source.kind = SourceOptions::Kind::camera;
  } else {
    o.source.kind = SourceOptions::Kind::pattern;
    o.source.pattern = *parse_pattern(pattern);
  }
  o.frames = static_cast<std::uint64_t>(frames);
  o.pack.header = static_cast<std::uint8_t>(header);
  if (!seed_option->empty()) o.seed = seed;
  return result;
}

}  // namespace sender
