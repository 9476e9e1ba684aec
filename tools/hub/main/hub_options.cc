/*
 * Turns the command line, together with the YAML file that --config may name, into one checked
 * HubOptions, and that into the settings of each camera. parse_hub_command_line parses the
 * arguments once; if they name a file, with_file writes the file's options as arguments too and
 * parses both together, so a value meets the same checks wherever it comes from. add_name guards
 * the camera names from either source, and a refusal leaves as a tool::UsageError. camera_table
 * works on the finished options, so it comes after the parse: it lays each camera's section over
 * the hub-wide settings.
 */
#include "hub/main/hub_options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <CLI/CLI.hpp>

#include "common/command_line.h"
#include "common/help_format.h"
#include "common/ipv4_text.h"
#include "common/udp_packet.h"
#include "hub/access/web_access.h"
#include "hub/base/camera_name.h"
#include "hub/base/duration.h"
#include "hub/main/hub_config.h"
#include "hub/push/push_target.h"
#include "net/socket.h"

namespace hub {
namespace {

const char* const kDescription =
    "Serves every camera that streams to the UDP port (160x120 RGB565 frames as 39 datagrams;\n"
    "each sender's IPv4 address is one camera) to browsers, media players and recorders: a\n"
    "live page, MJPEG and PNG/JPEG snapshots over HTTP, and on Linux H.264 over RTSP. The page\n"
    "is sent only the cameras it shows, each as raw frames or, on Linux, as H.264 (chosen by\n"
    "the page from what its link carries, or by hand on each card). Listens on this machine's\n"
    "loopback address unless --listen says otherwise. RTSP, --capture, --read, recording,\n"
    "motion events, MQTT and H.264 in the page are Linux only: the Windows build has neither\n"
    "GStreamer, libpcap, SQLite nor libmosquitto.";

#ifndef FRAME_HUB_RTSP
// Each of these switches gets a value even when the build sets none, because the code below uses
// them in ordinary expressions (the constexpr port, the plain if statements) as well as in #if.
// Undefined, they would pass in #if but fail to compile as C++.
#define FRAME_HUB_RTSP 0
#endif
#ifndef FRAME_TOOLS_CAPTURE
#define FRAME_TOOLS_CAPTURE 0
#endif
#ifndef FRAME_HUB_STORAGE
#define FRAME_HUB_STORAGE 0
#endif
#ifndef FRAME_HUB_TLS
#define FRAME_HUB_TLS 0
#endif

// Where this build serves no RTSP, the default is none.
constexpr std::uint16_t kDefaultRtspPort = FRAME_HUB_RTSP ? 8554 : 0;

// "ADDR=NAME" into `names`; throws UsageError naming what is wrong.
void add_name(const std::string& text, std::map<std::uint32_t, std::string>& names) {
  const auto equals = text.find('=');
  if (equals == std::string::npos)
    throw tool::UsageError("--name: expected ADDR=NAME, got \"" + text + "\"");
  const std::string address = text.substr(0, equals);
  const std::string name = text.substr(equals + 1);
  // Names are keyed by the address's number, not its text, so the test for an address named twice
  // further down compares addresses and not spellings.
  const auto key = tool::parse_ipv4(address);
  if (!key) throw tool::UsageError("--name: \"" + address + "\" is not an IPv4 address");
  if (!valid_camera_name(name))
    throw tool::UsageError("--name: \"" + name +
                           "\" is not a camera name (1 to 32 of A-Z a-z 0-9 . _ -)");
  // A camera without a name goes by its address: a name that reads as one could be taken for
  // another camera.
  if (const auto as_address = tool::parse_ipv4_any_form(name))
    throw tool::UsageError("--name: \"" + name + "\" reads as the IPv4 address " +
                           capture::address_text(*as_address) +
                           ", and a camera's name must not be taken for an address");
  // Nor may it be an address to Home Assistant, whose ids have no dots: an unnamed camera
  // would share its device.
  const std::string id = home_assistant_id(name);
  std::string dotted = name;
  std::replace(dotted.begin(), dotted.end(), '_', '.');
  if (const auto as_address = tool::parse_ipv4(dotted);
      as_address && home_assistant_id(capture::address_text(*as_address)) == id)
    throw tool::UsageError("--name: \"" + name + "\" is Home Assistant's id of the address " +
                           capture::address_text(*as_address) + " (" + id +
                           "), and a camera's name must not be taken for an address");
  if (names.count(*key) != 0) throw tool::UsageError("--name: " + address + " is named twice");
  // Two names can differ and still share an id, so both are compared. Equal names would have equal
  // ids as well; testing them first gives that case its plainer message.
  for (const auto& [other, other_name] : names) {
    if (other_name == name)
      throw tool::UsageError("--name: two cameras are named \"" + name + "\"");
    if (home_assistant_id(other_name) == id)
      throw tool::UsageError("--name: \"" + other_name + "\" and \"" + name +
                             "\" are one device to Home Assistant (" + id + ")");
  }
  // The one write comes after all the checks, so a refused name leaves the map as it was.
  names[*key] = name;
}

}  // namespace

// Bytes from a number with at most one unit letter after it, in either case; the units are powers
// of 1024. "20G" gives 20 * 1024 * 1024 * 1024 = 21474836480. Empty text, a sign, a fraction, a
// second letter ("20GB"), an unknown letter and zero all give nullopt, and the caller words the
// error.
std::optional<std::uintmax_t> parse_size(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Fifteen digits always fit in 64 bits, so std::stoull below cannot throw out_of_range, and with
  // at least one digit it cannot throw invalid_argument either.
  if (digits == 0 || digits > 15 || text.size() > digits + 1) return std::nullopt;
  std::uintmax_t value = std::stoull(text.substr(0, digits));
  if (text.size() > digits) {
    const std::string units = "KMGT";
    const auto unit = units.find(static_cast<char>(std::toupper(text[digits])));
    if (unit == std::string::npos) return std::nullopt;
    // The letter's place in "KMGT" counts the multiplications less one: K is at 0 and multiplies
    // once, G is at 2 and multiplies three times.
    for (std::size_t i = 0; i <= unit; ++i) value *= 1024;
  }
  // Zero is refused with or without a unit ("0", "0G"), so a size that is returned is never 0.
  if (value == 0) return std::nullopt;
  return value;
}

namespace {

// How one parse went: the options, and which the arguments gave (by name, without dashes).
struct Parsed {
  HubCommandLine command;
  // with_file reads this from the parse of the command line alone to decide which of the file's
  // options are overridden. An option left at its default is not in it, even though its field in
  // the command has a value.
  std::set<std::string> given;
  // Each option's name without dashes, and whether it takes a list.
  std::map<std::string, bool> known;
};

// The command line's parse of `args` (without the program's name). `alone`: the arguments are
// one option of the configuration file, checked by itself, so that what it needs of the others
// is left to the whole parse.
Parsed parse_arguments(const std::vector<std::string>& args, bool alone = false) {
  // CLI11 keeps references to the variables named in add_option and writes to them during the
  // parse. So the options and the locals below have to stay in place until tool::parse_or_help
  // returns, and what is derived from the locals is set only after it.
  Parsed parsed;
  HubCommandLine& result = parsed.command;
  HubOptions& o = result.options;
  CLI::App app(kDescription, "frame-hub");
  app.get_formatter()->column_width(30);
  app.footer(
      "--config FILE takes every option above in YAML, by its name without the dashes, and a "
      "section per camera; the command line overrides the file. SIGHUP reads the file again.");

  // The ports are parsed as int and held to 65535 by their range checks, then narrowed to 16 bits
  // after the parse. They get their defaults before add_option because capture_default_str takes
  // the help's default from the variable at that moment.
  int port = o.port;
  int http_port = o.http_port;
  // In a build without RTSP this is 0, so the refusal of --rtsp-port after the parse is met only
  // when someone asks for a port, not by a plain start.
  o.rtsp_port = kDefaultRtspPort;
  int rtsp_port = o.rtsp_port;
  std::vector<std::string> names;
  app.add_option("--port", port, "UDP port the cameras send to")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  auto* capture = app.add_option("--capture", o.capture,
                                 "Observe this interface (libpcap) beside a running viewer "
                                 "instead of receiving (root or CAP_NET_RAW; Linux only)");
  auto* read =
      app.add_option("--read", o.read,
                     "Serve this capture file (pcap or pcapng) with its timing (Linux only)")
          ->check(CLI::ExistingFile);
  // An exclusion in CLI11 works both ways, so it is declared on one of the two options only.
  // --receive-threads below excludes both of them, as neither receives through the hub's own
  // sockets.
  capture->excludes(read);
  app.add_option("--receive-threads", o.receive_threads,
                 "Receive on the UDP port with this many sockets that share it, each drained by "
                 "a thread of its own, each camera always on the same one (Linux; without it, "
                 "one per core it may run on, at most 4)")
      ->check(CLI::Range(1, 16))
      ->excludes(capture)
      ->excludes(read);
  app.add_option("--listen", o.listen,
                 "Address to listen on for HTTP and RTSP; 0.0.0.0 opens the hub to the network")
      ->capture_default_str();
  app.add_option("--http-port", http_port, "HTTP port (0: any free port, printed at start)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--rtsp-port", rtsp_port, "RTSP port (0: no RTSP server; Linux only)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  auto* auth = app.add_option("--auth", o.auth,
                              "The user and password that HTTP and RTSP clients must give (Basic)");
  auto* auth_file = app.add_option("--auth-file", o.auth_file,
                                   "A file whose first line is USER:PASSWORD (kept out of the "
                                   "process list)");
  auth->excludes(auth_file);
  auto* tls_cert = app.add_option(
      "--tls-cert", o.tls_cert,
      "PEM certificate (its chain after it): the HTTP port speaks HTTPS and WSS only, TLS 1.2 "
      "and 1.3; read again with --tls-key at SIGHUP (Linux only)");
  auto* tls_key = app.add_option("--tls-key", o.tls_key,
                                 "The PEM private key of --tls-cert (unencrypted; chmod 600)");
  tls_cert->needs(tls_key);
  tls_key->needs(tls_cert);
  // Without allow_extra_args(false) an option bound to a vector would go on taking the arguments
  // that follow it. With it each --name takes one value and is repeated for more, which is also
  // how with_file writes out a list. The other repeatable options below do the same.
  app.add_option("--name", names, "The camera at IPv4 address ADDR is called NAME")
      ->allow_extra_args(false);
  app.add_option("--scale", o.scale,
                 "Streams at this multiple of 160x120, scaled as the viewer does")
      ->check(CLI::Range(1, 8))
      ->capture_default_str();
  app.add_option("--max-clients", o.max_clients,
                 "HTTP and RTSP connections served at once, and RTSP sessions; more are "
                 "refused with 503, as are an address's connections past a quarter of them (at "
                 "least 8) that have not given the --auth password")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--host-name", o.host_names,
                 "A name the page is reached by besides IP addresses and localhost (a DNS name, "
                 "a reverse proxy's)")
      ->allow_extra_args(false);

  app.add_option("--record", o.record,
                 "Record every camera into this folder: H.264 in MP4 files of "
                 "--segment-seconds, DIR/ID/YYYY-MM-DD/HH-MM-SS.mp4 (UTC). A camera takes about "
                 "110 to 1210 MB a day at 30 fps, 60 to 270 MB at 5 fps (a still or a moving "
                 "picture, --scale 1)");
  app.add_option("--segment-seconds", o.segment_seconds, "Length of a recording's files")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_option("--keep-days", o.keep_days,
                 "Recordings and motion events older than this many days are deleted")
      ->check(CLI::Range(1, 36500))
      ->capture_default_str();
  // Kept as text here and turned into bytes by parse_size after the parse, since a unit letter may
  // follow the number.
  std::string keep_size;
  app.add_option("--keep-size", keep_size,
                 "Recordings and the events' thumbnails and clips take at most this much (e.g. "
                 "20G; K, M, G, T); the oldest of all cameras and of both go first [default: keep "
                 "5 % of the filesystem free]");
  // The default of --motion-hold is this number and not the one in HubOptions: o.motion.hold is
  // overwritten from it after each parse that is not for help. The same goes for pre_roll,
  // alert_gap and max_clip below.
  double motion_hold = 5;
  auto* mqtt = app.add_option("--mqtt", o.mqtt,
                              "An MQTT broker to announce the cameras and their motion on (Home "
                              "Assistant's discovery; port 1883 by default)");
  auto* mqtt_auth_file =
      app.add_option("--mqtt-auth-file", o.mqtt_auth_file,
                     "A file whose first line is USER:PASSWORD for the MQTT broker");
  // 0 stands for "not given". The range check starts at 1 but looks only at values that were
  // given, so the default passes and means a picture at events only.
  int mqtt_snapshot = 0;
  auto* mqtt_snapshot_seconds =
      app.add_option("--mqtt-snapshot-seconds", mqtt_snapshot,
                     "Every camera's image topic gets a JPEG this often, besides one at each "
                     "event's start (without it, at events only)")
          ->check(CLI::Range(1, 86400));
  // An option of the file checked by itself has no other beside it, so these two would be refused
  // even with mqtt in the same file. The parse of the merged arguments declares them, and
  // with_file then finds the file's line for the message.
  if (!alone) {
    mqtt_auth_file->needs(mqtt);
    mqtt_snapshot_seconds->needs(mqtt);
  }
  std::vector<std::string> ice_servers;
  app.add_option("--ice-server", ice_servers,
                 "WebRTC (WHEP): gather candidates through this STUN or TURN server too: "
                 "stun:HOST:PORT, or turn:USER@HOST:PORT with the password in "
                 "--ice-password-file (Linux only)")
      ->allow_extra_args(false);
  app.add_option("--ice-password-file", o.ice_password_file,
                 "A file whose first line is the TURN servers' password (kept out of the "
                 "process list)")
      ->check(CLI::ExistingFile);
  std::vector<std::string> on_event;
  app.add_option("--on-event", on_event,
                 "Where each motion event goes (repeatable): http[s]://HOST[:PORT]/PATH gets it "
                 "POSTed as JSON at its start and at its end; ntfy:http[s]://HOST/TOPIC an alert "
                 "with its picture at its start (ntfy); telegram:CHAT the same to a Telegram chat "
                 "(with --telegram-token-file). HTTPS receivers' certificates are checked; no "
                 "redirects are followed")
      ->allow_extra_args(false);
  app.add_option("--on-event-ca", o.on_event_ca,
                 "PEM certificates (a private CA) that HTTPS receivers of --on-event may present, "
                 "trusted besides the system's store")
      ->check(CLI::ExistingFile);
  app.add_option(
      "--ntfy-token-file", o.ntfy_token_file,
      "A file whose first line is the access token for the ntfy receivers of --on-event");
  app.add_option("--telegram-token-file", o.telegram_token_file,
                 "A file whose first line is the Telegram bot's token (ID:KEY, from BotFather), "
                 "for the telegram: receivers of --on-event");
  app.add_option("--telegram-api", o.telegram_api,
                 "The Telegram Bot API server (a telegram-bot-api server of one's own)")
      ->capture_default_str();
  int alert_gap = 60;
  app.add_option("--alert-gap", alert_gap,
                 "A camera's ntfy and Telegram alerts come at most once in this many seconds "
                 "(0: at every event)")
      ->check(CLI::Range(0, 86400))
      ->capture_default_str();
  app.add_option("--push", o.push,
                 "The camera ID's H.264 sent on to a media server at URL: rtmp://, rtmps:// "
                 "(nginx's RTMP module, MediaMTX, a streaming service's ingest) or srt:// "
                 "(caller); tried again while the server is away")
      ->allow_extra_args(false);
  // Text, so that the default goes through parse_duration and the limit of 24 hours like a value
  // that was given.
  std::string max_clip = "1h";
  app.add_option("--max-clip", max_clip,
                 "The longest range clip.mp4 makes (90s, 30m, 2h; at most 24h); a time-lapse "
                 "covers at most 24 times as much")
      ->capture_default_str();
  double pre_roll = 5;
  // finite() stands beside the range because a NaN is neither below the lower bound nor above the
  // upper one, and the std::lround that makes milliseconds of the value has no defined result for
  // it.
  app.add_option("--pre-roll", pre_roll,
                 "An event's clip starts this many seconds before the motion (kept in memory as "
                 "H.264; 0: nothing is encoded or kept between events)")
      ->check(tool::finite())
      ->check(CLI::Range(0.0, 60.0))
      ->capture_default_str();
  app.add_option("--events", o.events,
                 "Keep the motion events in this SQLite database (made if missing) [default: "
                 "DIR/events.db with --record DIR, else in memory, the newest 1000]");
  app.add_option("--motion-area", o.motion.area_percent,
                 "Motion: more than this percentage of the picture has changed")
      ->check(tool::finite())
      ->check(CLI::Range(0.0, 100.0))
      ->capture_default_str();
  app.add_option("--motion-level", o.motion.level,
                 "Motion: a pixel has changed when its brightness (0-255) differs from the "
                 "background by more than this")
      ->check(CLI::Range(1, 254))
      ->capture_default_str();
  app.add_option("--motion-frames", o.motion.frames,
                 "Motion: an event starts after this many motion frames in a row")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--motion-hold", motion_hold,
                 "Motion: an event ends this many seconds after its last motion frame")
      ->check(tool::finite())
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();

  app.add_option("--config", o.config,
                 "Read the settings from this YAML file, with a section per camera (see the "
                 "footer; Linux only)");

  tool::name_values(app, {{"--port", "PORT"},
                          {"--capture", "IFACE"},
                          {"--read", "FILE"},
                          {"--listen", "ADDR"},
                          {"--http-port", "PORT"},
                          {"--rtsp-port", "PORT"},
                          {"--auth", "USER:PASSWORD"},
                          {"--auth-file", "FILE"},
                          {"--name", "ADDR=NAME"},
                          {"--ice-server", "URI"},
                          {"--ice-password-file", "FILE"},
                          {"--scale", "N"},
                          {"--max-clients", "N"},
                          {"--host-name", "NAME"},
                          {"--record", "DIR"},
                          {"--segment-seconds", "SECONDS"},
                          {"--keep-days", "DAYS"},
                          {"--keep-size", "SIZE"},
                          {"--mqtt", "HOST[:PORT]"},
                          {"--mqtt-auth-file", "FILE"},
                          {"--mqtt-snapshot-seconds", "SECONDS"},
                          {"--on-event", "URL"},
                          {"--on-event-ca", "FILE"},
                          {"--ntfy-token-file", "FILE"},
                          {"--telegram-token-file", "FILE"},
                          {"--telegram-api", "URL"},
                          {"--alert-gap", "SECONDS"},
                          {"--push", "ID=URL"},
                          {"--receive-threads", "N"},
                          {"--tls-cert", "FILE"},
                          {"--tls-key", "FILE"},
                          {"--max-clip", "DURATION"},
                          {"--pre-roll", "SECONDS"},
                          {"--events", "DB"},
                          {"--motion-area", "PERCENT"},
                          {"--motion-level", "LEVEL"},
                          {"--motion-frames", "N"},
                          {"--motion-hold", "SECONDS"},
                          {"--config", "FILE"}});
  // CLI11 expects the program's name first, which `args` leaves out. The pointers are into the
  // strings of `args`, which outlive the parse.
  std::vector<const char*> argv{"frame-hub"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  result.help = tool::parse_or_help(app, static_cast<int>(argv.size()), argv.data());
  // Filled from the options registered above, so a new add_option is known to the configuration
  // file without a second list to keep. This stands before the return for help, so both containers
  // are complete in either case.
  for (const CLI::Option* option : app.get_options())
    for (const std::string& name : option->get_lnames()) {
      // An option bound to a vector expects many items and one bound to a single value expects
      // one; with_file refuses a YAML sequence for the latter.
      parsed.known[name] = option->get_items_expected_max() > 1;
      if (option->count() > 0) parsed.given.insert(name);
    }
  // With help asked for, the checks and conversions below are skipped: the result carries the text
  // to print, and its options are not ready for use.
  if (!result.help.empty()) return parsed;
  o.port = static_cast<std::uint16_t>(port);
  o.http_port = static_cast<std::uint16_t>(http_port);
  o.rtsp_port = static_cast<std::uint16_t>(rtsp_port);
  // Rounded to the nearest millisecond: 2.5 seconds become 2500 ms. The range checks keep the
  // products small, at most 3600000 here and 60000 for the pre-roll.
  o.motion.hold = std::chrono::milliseconds(std::lround(motion_hold * 1000));
  o.pre_roll = std::chrono::milliseconds(std::lround(pre_roll * 1000));
  if (!FRAME_HUB_RTSP && o.rtsp_port != 0)
    throw tool::UsageError(
        "--rtsp-port: this frame-hub serves no RTSP: GStreamer's RTSP server is in the Linux "
        "build only; players take the MJPEG stream, http://HOST:PORT/camera/ID/stream.mjpg");
  if (!FRAME_HUB_TLS && !o.tls_cert.empty())
    throw tool::UsageError(
        "--tls-cert: this frame-hub has no TLS: OpenSSL is in the Linux build only; a reverse "
        "proxy in front of it (--host-name) serves HTTPS");
  // One message serves both options. They exclude each other, so whichever is not empty is the one
  // that was given.
  if (!FRAME_TOOLS_CAPTURE && !(o.capture.empty() && o.read.empty()))
    throw tool::UsageError(std::string(o.capture.empty() ? "--read" : "--capture") +
                           ": capture files and interfaces need libpcap, which only the Linux "
                           "build of frame-hub has; this one receives on its UDP port (--port)");
  // A value of 1 is accepted on every system, since a single socket shares its port with no other.
  if (o.receive_threads > 1 && !net::can_share_port())
    throw tool::UsageError(
        "--receive-threads: on this system a port's datagrams go to one socket; this frame-hub "
        "receives on one, with one thread");
  // The test is whether the option was given, not what its value is, so even one that repeats the
  // default is refused. An option added for recording, events or WebRTC needs its name in this
  // list to be refused in a build without them.
  if (!FRAME_HUB_STORAGE)
    for (const char* name : {"--record",
                             "--segment-seconds",
                             "--keep-days",
                             "--keep-size",
                             "--events",
                             "--pre-roll",
                             "--motion-area",
                             "--motion-level",
                             "--motion-frames",
                             "--motion-hold",
                             "--mqtt",
                             "--mqtt-auth-file",
                             "--mqtt-snapshot-seconds",
                             "--on-event",
                             "--on-event-ca",
                             "--ntfy-token-file",
                             "--telegram-token-file",
                             "--telegram-api",
                             "--alert-gap",
                             "--push",
                             "--max-clip",
                             "--ice-server",
                             "--ice-password-file"})
      if (app.count(name) > 0)
        throw tool::UsageError(std::string(name) +
                               ": recording, motion events, MQTT and WebRTC are in the Linux "
                               "build of frame-hub only (GStreamer, SQLite and libmosquitto)");
  if (!tool::parse_ipv4(o.listen))
    throw tool::UsageError("--listen: \"" + o.listen + "\" is not an IPv4 address");
  // Added in the order given, so when two names clash the error comes at the later one, with the
  // earlier already in the map.
  for (const auto& text : names) add_name(text, o.names);
  for (const auto& text : ice_servers) {
    std::string error;
    auto server = parse_ice_server(text, error);
    if (!server) throw tool::UsageError("--ice-server: \"" + text + "\": " + error);
    if (server->kind == IceServer::Kind::kTurn && o.ice_password_file.empty())
      throw tool::UsageError("--ice-server " + text +
                             ": a TURN server needs its password: --ice-password-file");
    o.ice_servers.push_back(std::move(*server));
  }
  // Without --keep-size the field keeps its own default, and the hub goes by free space as the
  // help says. An empty value counts as not given.
  if (!keep_size.empty()) {
    const auto size = parse_size(keep_size);
    if (!size)
      throw tool::UsageError("--keep-size: \"" + keep_size +
                             "\" is not a size (a number of bytes, or with K, M, G or T)");
    o.keep_size = *size;
  }
  o.mqtt_snapshot = std::chrono::seconds(mqtt_snapshot);
  for (const auto& text : on_event) o.on_event.push_back(parse_hook_url(text));
  o.alert_gap = std::chrono::seconds(alert_gap);
  // Called for its check alone: the result is dropped, and o.push keeps the text as it was given.
  for (const std::string& text : o.push) parse_push(text);
  // Checked alone, a receiver cannot have the token's file beside it, so this waits for the whole
  // parse. The message starts with "--on-event " so that with_file can recognise the option and
  // put the file's line before it.
  for (const HookUrl& url : o.on_event)
    if (!alone && url.form == HookForm::kTelegram && o.telegram_token_file.empty())
      throw tool::UsageError("--on-event " + url.text +
                             ": a Telegram receiver needs the bot's token: --telegram-token-file");
  // The limit is inclusive: 24h passes, 24h1s does not.
  const auto clip = parse_duration(max_clip);
  if (!clip || *clip > std::chrono::hours(24))
    throw tool::UsageError("--max-clip: \"" + max_clip +
                           "\" is not a duration from 1s to 24h (such as 90s, 30m, 1h30m)");
  o.max_clip = *clip;
  for (const auto& name : o.host_names)
    if (!valid_host_name(name))
      throw tool::UsageError("--host-name: \"" + name +
                             "\" is not a host name (labels of A-Z a-z 0-9 - joined by dots)");
  if (!FRAME_HUB_STORAGE && !o.config.empty())
    throw tool::UsageError(
        "--config: the configuration file is read by the Linux build of frame-hub only "
        "(yaml-cpp); this one takes its settings on the command line");
  return parsed;
}

#if FRAME_HUB_STORAGE
// A message of the command line's parser for an option of the file, without the option's
// name and the pointer to --help, which the file's line replaces.
std::string as_file_error(const HubConfigFile& file, const ConfigOption& option,
                          std::string message) {
  // Messages begin either "--KEY: why" or "--KEY why", and at most one of the two prefixes can
  // match. "--keep-size: "x" is not a size" is cut to ""x" is not a size", and config_error puts
  // the file, the line and the bare key in front.
  for (const std::string& prefix : {"--" + option.key + ": ", "--" + option.key + " "})
    if (message.rfind(prefix, 0) == 0) {
      message.erase(0, prefix.size());
      break;
    }
  const std::string help = " (see --help)";
  // The length is compared first because the subtraction is unsigned: for a message shorter than
  // the suffix it would wrap round to a huge position, and compare would throw.
  if (message.size() >= help.size() &&
      message.compare(message.size() - help.size(), help.size(), help) == 0)
    message.erase(message.size() - help.size());
  return config_error(file.path, option.line, option.key, message);
}

// The file's options as arguments before the command line's, but for those the command line
// gives (it overrides them), each checked alone first so that an error names its line; the
// cameras' sections go to the options, their names beside --name's.
HubCommandLine with_file(const std::vector<std::string>& args, const Parsed& first,
                         HubConfigFile file) {
  std::vector<std::string> merged;
  for (const ConfigOption& option : file.options) {
    // The keys the file may use are the options parse_arguments registers, less those that make no
    // sense in it: `config` would name a further file, and `help` would end the parse with a text
    // instead of options.
    const auto known = first.known.find(option.key);
    if (known == first.known.end() || option.key == "config" || option.key == "help" ||
        option.key == "version")
      throw tool::UsageError(config_error(file.path, option.line, option.key, "unknown key"));
    if (option.list && !known->second)
      throw tool::UsageError(
          config_error(file.path, option.line, option.key, "takes one value, not a list"));
    // Each value gets its option's name before it, as the repeatable options take one value at a
    // time: a list of two names becomes --name A --name B.
    std::vector<std::string> own;
    for (const std::string& value : option.values) {
      own.push_back("--" + option.key);
      own.push_back(value);
    }
    try {
      // The result is thrown away; the parse is run for its errors, which at this point can be
      // tied to one option and so to its line. It comes before the test for an override, so a bad
      // value in the file is an error even where the command line replaces it.
      parse_arguments(own, true);
    } catch (const tool::UsageError& e) {
      throw tool::UsageError(as_file_error(file, option, e.what()));
    }
    // This test is what makes the command line win, not the order of the arguments. Without it a
    // single-valued option in both places would appear twice, which CLI11 refuses by default, and
    // a list would be the two joined. So one --name on the command line replaces the file's whole
    // `name` list.
    if (first.given.count(option.key) == 0) merged.insert(merged.end(), own.begin(), own.end());
  }
  merged.insert(merged.end(), args.begin(), args.end());
  Parsed whole;
  try {
    whole = parse_arguments(merged);
  } catch (const tool::UsageError& e) {
    // What the options need of each other (--mqtt-auth-file of --mqtt, say): at the line of the
    // file's option that the message names first, when the command line did not give it.
    const std::string message = e.what();
    // The space after the key keeps `mqtt` from matching a message about --mqtt-auth-file.
    // "--mqtt-auth-file requires --mqtt" is found under the file's mqtt-auth-file, and
    // as_file_error leaves "requires --mqtt" after the line and key.
    for (const ConfigOption& option : file.options)
      if (first.given.count(option.key) == 0 && message.rfind("--" + option.key + " ", 0) == 0)
        throw tool::UsageError(as_file_error(file, option, message));
    // Thrown on unchanged when no option of the file matches: the message is then about the
    // command line, or does not start with an option's name and a space.
    throw;
  }
  HubOptions& o = whole.command.options;
  for (const CameraSection& camera : file.cameras) {
    // The names from --name are in the map by now, so they win over a section's `name:` for the
    // same address, and the section's is not even checked. A section without a name adds nothing
    // here.
    if (!camera.name || o.names.count(camera.address) != 0) continue;
    try {
      add_name(capture::address_text(camera.address) + "=" + *camera.name, o.names);
    } catch (const tool::UsageError& e) {
      std::string message = e.what();
      // The 8 characters are "--name: ", which add_name puts before its messages; the file's line
      // and the key `name` take their place.
      if (message.rfind("--name: ", 0) == 0) message.erase(0, 8);
      throw tool::UsageError(config_error(file.path, camera.name_line, "name", message));
    }
  }
  // The sections are copied before the file is moved away on the next line; the other way round
  // they would be copied from an emptied object. Both are needed: camera_table reads the sections,
  // and hub_main hands the file to reload_on_hangup.
  o.camera_sections = file.cameras;
  whole.command.file = std::move(file);
  return std::move(whole.command);
}
#endif

}  // namespace

// Needs argc of at least 1, as the program's name is skipped. hub_main also gives a call of this
// to reload_on_hangup with the same argc and argv, so nothing is kept between calls: each one
// parses the arguments and reads the file afresh.
HubCommandLine parse_hub_command_line(int argc, const char* const* argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Parsed first = parse_arguments(args);
  // Help goes before the file: with --help and --config together the file is not opened, and an
  // error in it cannot keep the help from being shown.
  if (!first.command.help.empty() || first.command.options.config.empty())
    return std::move(first.command);
#if FRAME_HUB_STORAGE
  return with_file(args, first, read_hub_config(first.command.options.config));
#else
  return std::move(first.command);
#endif
}

// `others` holds for a camera with neither a section nor a name, and each entry in by_address is a
// full copy of it with that camera's changes, so a lookup needs no second step. With --keep-days
// 30 and a section that says 7, that camera keeps 168 hours and the others 720.
CameraTable camera_table(const HubOptions& options) {
  CameraTable table;
  CameraSettings& others = table.others;
  // `others` has to be complete before the loops below, as they copy it; a field set after them
  // would not reach the cameras that have an entry.
  others.keep_age = std::chrono::hours(24 * options.keep_days);
  others.thresholds = options.motion;
  others.pre_roll = options.pre_roll;
  const auto seconds = [](double value) {
    return std::chrono::milliseconds(std::lround(value * 1000));
  };
  for (const CameraSection& section : options.camera_sections) {
    CameraSettings& c = table.by_address[section.address];
    // Assigned whole, so the entry starts from the hub-wide settings and not from CameraSettings'
    // own defaults. If two sections had one address, the later would replace the earlier instead
    // of adding to it.
    c = others;
    // These tests ask whether the section sets the key, not what its value is: `record: false` is
    // present, so it turns recording off for this camera, while a missing key leaves the hub-wide
    // setting.
    if (section.record) c.record = *section.record;
    if (section.keep_days) c.keep_age = std::chrono::hours(24 * *section.keep_days);
    if (section.motion) c.motion = *section.motion;
    if (section.motion_area) c.thresholds.area_percent = *section.motion_area;
    if (section.motion_level) c.thresholds.level = *section.motion_level;
    if (section.motion_frames) c.thresholds.frames = *section.motion_frames;
    if (section.motion_hold) c.thresholds.hold = seconds(*section.motion_hold);
    if (section.pre_roll) c.pre_roll = seconds(*section.pre_roll);
    if (section.mqtt) c.mqtt = *section.mqtt;
    // A section's masks and zones take the place of the whole list; they are not added to it.
    if (section.masks) c.areas.masks = *section.masks;
    if (section.zones) c.areas.zones = *section.zones;
    if (section.zones_only) c.areas.zones_only = *section.zones_only;
  }
  // try_emplace leaves an entry made by a section as it is and otherwise starts one from `others`,
  // so a camera that only has a name still gets the hub-wide settings. The names come from
  // options.names alone, where with_file has already put those of the sections.
  for (const auto& [address, name] : options.names)
    table.by_address.try_emplace(address, others).first->second.name = name;
  return table;
}

}  // namespace hub
