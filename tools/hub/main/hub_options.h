// frame-hub's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hub/base/camera_settings.h"
#include "hub/main/hub_config.h"
#include "hub/notify/hook_url.h"
#include "hub/webrtc/ice_server.h"
#include "wire/wire_format.h"

namespace hub {

struct HubOptions {
  std::uint16_t port = wire::RECEIVE_PORT;  // UDP port of the cameras
  std::string capture;                      // an interface to observe instead of the socket
  std::string read;                         // a capture file to serve, with its timing
  int receive_threads = 0;           // sockets sharing the port, a thread each; 0: by the cores
  std::string listen = "127.0.0.1";  // the address the HTTP and RTSP servers listen on
  std::uint16_t http_port = 8080;    // 0: a free port the system picks (printed)
  std::uint16_t rtsp_port = 8554;    // 0: no RTSP server
  std::string auth;                  // USER:PASSWORD; empty: no password
  std::string auth_file;             // a file whose first line is USER:PASSWORD
  std::string tls_cert;              // PEM certificate chain; empty: plain HTTP
  std::string tls_key;               // PEM private key of --tls-cert
  // WebRTC's STUN and TURN servers (--ice-server), the TURN password from the file below (read
  // by the hub as it starts, not here).
  std::vector<IceServer> ice_servers;
  std::string ice_password_file;
  std::map<std::uint32_t, std::string> names;  // by the camera's IPv4 address (host order)
  int scale = 1;                               // the streams' size, as a multiple of 160x120
  int max_clients = 200;                       // HTTP connections served at once
  std::vector<std::string> host_names;         // --host-name: names the web server answers to
  std::string record;                          // the recording folder; empty: no recording
  int segment_seconds = 60;                    // a recording segment's length
  int keep_days = 7;                           // recordings older are deleted
  std::uintmax_t keep_size = 0;                // bytes of recordings kept; 0: keep 5 % free
  MotionSettings motion;                       // --motion-area, -level, -frames, -hold
  std::string events;                          // the events' SQLite database; empty: kept in memory
  std::chrono::milliseconds pre_roll{5000};    // --pre-roll: clips start this much before events
  std::string mqtt;                            // HOST[:PORT] of an MQTT broker; empty: none
  std::string mqtt_auth_file;                  // USER:PASSWORD for the broker, on its first line
  std::chrono::seconds mqtt_snapshot{0};       // a camera's image this often; 0: at events only
  std::vector<HookUrl> on_event;               // each event is sent to these, in their forms
  std::string on_event_ca;                     // PEM certificates trusted besides the system's
  std::string ntfy_token_file;                 // ntfy's access token, on its first line
  std::string telegram_token_file;             // the Telegram bot's token, on its first line
  std::string telegram_api = "https://api.telegram.org";  // the Bot API server
  std::chrono::seconds alert_gap{60};          // a camera's picture alerts at most this often
  std::vector<std::string> push;               // --push ID=URL, checked by parse_push
  std::chrono::seconds max_clip{3600};         // the longest range of a recording's clip
  std::string config;                          // --config: the YAML file read; empty: none
  std::vector<CameraSection> camera_sections;  // its cameras' sections
};

struct HubCommandLine {
  HubOptions options;
  std::string help;    // not empty: --help or --version was given; print it and end
  HubConfigFile file;  // as --config's file was read; empty without one
};

// Parses argv, and with --config the file it names under it: the file's options where the
// command line does not give them. A bad command line or file throws tool::UsageError with one
// line that says what is wrong (for the file, its line and key); files and interfaces named are
// checked when they are opened.
HubCommandLine parse_hub_command_line(int argc, const char* const* argv);

// A size as --keep-size takes it: bytes, or a number with K, M, G or T (powers of 1024);
// nullopt for other text or 0.
std::optional<std::uintmax_t> parse_size(const std::string& text);

// Every camera's settings as the options say: the hub-wide ones, each camera's section over
// them, the names.
CameraTable camera_table(const HubOptions& options);
}  // namespace hub
