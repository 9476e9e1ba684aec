/*
 * Builds frame-probe's command line with CLI11, binding each option to a field of the ProbeOptions
 * that is returned, so the struct's defaults stand for whatever argv leaves out. Ranges and the
 * rules between options are declared along with the options, and the parse comes last, once all of
 * them are registered.
 */
#include "probe/probe_options.h"

#include <CLI/CLI.hpp>

#include "common/command_line.h"
#include "common/help_format.h"

namespace probe {
namespace {

const char* const kDescription =
    "Shows what the network delivers of a frame stream (160x120 RGB565 frames as 39 UDP\n"
    "datagrams), and why nothing shows when nothing does. Receives on the port as the viewer\n"
    "would, or observes it beside a running viewer with --capture (root or CAP_NET_RAW), or\n"
    "reads a capture file. Prints a line a second, findings when no frame completes for 3 s,\n"
    "and a summary at the end (Ctrl+C, --seconds, or the file's end).";

}  // namespace

ProbeCommandLine parse_probe_command_line(int argc, const char* const* argv) {
  ProbeCommandLine result;
  // CLI11 writes through references to these fields during the parse, so the result is declared
  // before the app and outlives it.
  ProbeOptions& o = result.options;
  CLI::App app(kDescription, "frame-probe");
  app.get_formatter()->column_width(30);

  tool::add_port_option(app, o.port, "UDP port of the stream");
  auto* capture = app.add_option("--capture", o.capture,
                                 "Observe this interface (libpcap) instead of receiving; the "
                                 "kernel drops shown are then the viewer's");
  auto* read = app.add_option("--read", o.read, "Read this capture file (pcap or pcapng)")
                   ->check(CLI::ExistingFile);
  // One source per run: giving both is an error, and giving neither leaves both strings empty.
  capture->excludes(read);
  app.add_option("--record", o.record,
                 "Write every datagram for the port, with its arrival time, to this pcap file");
  auto* export_option = app.add_option(
      "--export", o.export_folder,
      "Write every complete frame as a PNG into this folder, converted as the viewer does");
  // Refused without --export; 1 and 16 are both accepted, 0 and 17 are not.
  app.add_option("--scale", o.scale, "With --export: scale factor (4: the window's size)")
      ->check(CLI::Range(1, 16))
      ->needs(export_option)
      ->capture_default_str();
  // NaN compares false with both bounds and would pass the range check alone, hence finite() too.
  // An explicit 0 is refused, so running without a limit means leaving the option out.
  app.add_option("--seconds", o.seconds, "Stop after this many seconds")
      ->check(tool::finite())
      ->check(CLI::Range(1e-3, 1e9));
  app.add_flag("--json", o.json, "One JSON object per line instead of text");

  tool::name_values(app, {{"--capture", "IFACE"},
                          {"--read", "FILE"},
                          {"--record", "FILE"},
                          {"--export", "DIR"},
                          {"--scale", "N"},
                          {"--seconds", "SECONDS"}});
  result.help = tool::parse_or_help(app, argc, argv);
  return result;
}

}  // namespace probe
