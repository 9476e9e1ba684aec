// The sender's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fault_injector.h"
#include "frame_source.h"
#include "net/socket_types.h"
#include "wire/frame_packer.h"

namespace sender {

struct SenderOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = wire::RECEIVE_PORT;
  double fps = 30;
  std::uint64_t frames = 0;  // 0: endless
  // Set: send from this local address, and from this port unless it is 0 (the system's choice),
  // so that several senders on one machine look like several devices. `bind_text` is as typed.
  std::optional<net::Endpoint> bind;
  std::string bind_text;
  SourceOptions source;
  FaultOptions faults;
  wire::PackOptions pack;
  std::optional<std::uint32_t> seed;  // none: a fresh one for every run
  bool quiet = false;
  bool swap_bytes = false;  // send every word high byte first, as a misconfigured device does
  // Not empty: send this capture's datagrams for the port instead of frames, with their original
  // timing, or frame by frame at replay_fps.
  std::string replay;
  std::optional<double> replay_fps;
};

struct CommandLine {
  SenderOptions options;
  std::string help;  // not empty: --help or --version was given; print it and end
};

// Parses argv. A bad command line throws UsageError with one line (no line break) that says
// what is wrong; files, cameras and hosts are checked later, when they are opened.
CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace sender
