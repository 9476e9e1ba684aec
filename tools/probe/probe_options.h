// frame-probe's command line.
#pragma once

#include <cstdint>
#include <string>

#include "wire/wire_format.h"

namespace probe {

struct ProbeOptions {
  std::uint16_t port = wire::RECEIVE_PORT;
  std::string capture;  // an interface to observe; empty: receive on the probe's own socket
  std::string read;     // a capture file to read instead of the network
  std::string record;   // a pcap file to write every datagram for the port to
  std::string export_folder;
  int scale = 1;
  double seconds = 0;  // stop after this long; 0: at Ctrl+C, or at a file's end
  bool json = false;
};

struct ProbeCommandLine {
  ProbeOptions options;
  std::string help;  // not empty: --help or --version was given; print it and end
};

// Parses argv. A bad command line throws tool::UsageError with one line that says what is
// wrong; files, folders and interfaces are checked when they are opened.
ProbeCommandLine parse_probe_command_line(int argc, const char* const* argv);

}  // namespace probe
