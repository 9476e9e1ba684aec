// frame-hub's command line and start-up: the options it refuses and why, the names of cameras as
// Home Assistant sees them, the password file's mode, the open-file limit against --max-clients,
// and what it says once it listens. The real program where a user meets it, the parser alone
// where only the rule is at stake.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "common/command_line.h"
#include "hub/base/camera_name.h"
#include "hub/main/hub_options.h"
#include "hub/webrtc/ice_server.h"
#include "support/command.h"
#include "support/hub_cases.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

std::string hub_path() { return FRAME_HUB_PATH; }

// Home Assistant's ids of cameras stay as they were: an address's and a name's dots made
// underscores, the rest as it is (its ids take A-Z a-z 0-9 _ - only).
TEST(HubCommandLine, HomeAssistantIdsAreTheCamerasWithTheirDotsMadeUnderscores) {
  EXPECT_EQ(hub::home_assistant_id("127.0.0.3"), "frame_hub_127_0_0_3");
  EXPECT_EQ(hub::home_assistant_id("front-door.2"), "frame_hub_front-door_2");
  EXPECT_EQ(hub::home_assistant_id("Yard_9"), "frame_hub_Yard_9");
}

// --name: a name that reads as an address in any form, or as one to Home Assistant, or one that
// repeats, is refused with a line that says why; each address has at most one name.
TEST(HubCommandLine, NamesAreNeitherAddressesNorRepeated) {
  const struct {
    std::vector<std::string> args;
    const char* refusal;  // empty: taken
  } cases[] = {
      {{"--name", "10.0.0.5=yard", "--name", "10.0.0.6=gate.2"}, ""},
      {{"--name", "10.0.0.5=cam-10.0.0.6"}, ""},
      {{"--name", "10.0.0.5=10.0.0.6"}, "reads as the IPv4 address 10.0.0.6"},
      {{"--name", "10.0.0.5=10.0.0.5"}, "reads as the IPv4 address 10.0.0.5"},
      {{"--name", "10.0.0.5=010.0.0.6"}, "reads as the IPv4 address 8.0.0.6"},
      {{"--name", "10.0.0.5=10.6"}, "reads as the IPv4 address 10.0.0.6"},
      {{"--name", "10.0.0.5=0x0a000006"}, "reads as the IPv4 address 10.0.0.6"},
      {{"--name", "10.0.0.5=42"}, "reads as the IPv4 address 0.0.0.42"},
      {{"--name", "10.0.0.5=yard", "--name", "10.0.0.6=yard"}, "two cameras are named \"yard\""},
      {{"--name", "10.0.0.5=yard", "--name", "10.0.0.5=gate"}, "10.0.0.5 is named twice"},
      {{"--name", "10.0.0.5=yard", "--name", "10.0.0.5=yard"}, "10.0.0.5 is named twice"},
      {{"--name", "010.0.0.5=yard"}, "\"010.0.0.5\" is not an IPv4 address"},
      // Home Assistant's ids have no dots: no name may be an address there, nor two names one id.
      {{"--name", "10.0.0.5=127_0_0_3"},
       "\"127_0_0_3\" is Home Assistant's id of the address 127.0.0.3 (frame_hub_127_0_0_3)"},
      {{"--name", "10.0.0.5=10_0_0_5"}, "Home Assistant's id of the address 10.0.0.5"},
      {{"--name", "10.0.0.5=10.0_0.6"}, "Home Assistant's id of the address 10.0.0.6"},
      {{"--name", "10.0.0.5=gate.2", "--name", "10.0.0.6=gate_2"},
       "\"gate.2\" and \"gate_2\" are one device to Home Assistant (frame_hub_gate_2)"},
      {{"--name", "10.0.0.5=front_door", "--name", "10.0.0.6=front-door"}, ""},
      {{"--name", "10.0.0.5=1_2", "--name", "10.0.0.6=127_0_0_300"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"frame-hub"};
    for (const auto& arg : c.args) argv.push_back(arg.c_str());
    const std::string what = c.args.size() > 2 ? c.args[1] + " " + c.args[3] : c.args[1];
    if (*c.refusal == '\0') {
      EXPECT_NO_THROW(hub::parse_hub_command_line(static_cast<int>(argv.size()), argv.data()))
          << what;
      continue;
    }
    try {
      hub::parse_hub_command_line(static_cast<int>(argv.size()), argv.data());
      ADD_FAILURE() << what << " was taken";
    } catch (const tool::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos)
          << what << ": " << e.what();
    }
  }
  const char* argv[] = {"frame-hub", "--name", "10.0.0.5=yard", "--name", "10.0.0.6=gate"};
  EXPECT_EQ(hub::parse_hub_command_line(5, argv).options.names,
            (std::map<std::uint32_t, std::string>{{0x0a000005, "yard"}, {0x0a000006, "gate"}}));
}

// --ice-server's values as webrtcbin takes them: a TURN password, from its file, percent-encoded
// into the URI, so that no character of it changes the URI's meaning.
TEST(IceServers, ParsedAndWrittenAsWebrtcbinTakesThem) {
  const struct {
    const char* text;
    const char* password;
    const char* uri;  // null: refused
  } cases[] = {
      {"stun:stun.example.net:3478", "", "stun://stun.example.net:3478"},
      {"stun:10.0.0.1", "", "stun://10.0.0.1:3478"},
      {"turn:hub@turn.example:5349", "p@ss:w/rd", "turn://hub:p%40ss%3Aw%2Frd@turn.example:5349"},
      {"turn:turn.example:3478", "", nullptr},
      {"turn:hub:pw@turn.example:3478", "", nullptr},
      {"turn:h%40@turn.example", "", nullptr},
      {"stun:", "", nullptr},
      {"stun:host:0", "", nullptr},
      {"stun:host:12a", "", nullptr},
      {"stun:host/x", "", nullptr},
      {"stuns:host", "", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    auto server = hub::parse_ice_server(c.text, error);
    ASSERT_EQ(server.has_value(), c.uri != nullptr) << c.text << ": " << error;
    if (!server) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    server->password = c.password;
    EXPECT_EQ(hub::ice_server_uri(*server), c.uri) << c.text;
  }
}

TEST(HubCommandLine, BadOptionsEndWithOneLineAndStatus2) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--scale", "9"},
           {"--name", "127.0.0.2"},
           {"--name", "127.0.0.2=../x"},
           {"--name", "nothing=yard"},
           {"--name", "127.0.0.2=a", "--name", "127.0.0.3=a"},
           {"--name", "127.0.0.2=127.0.0.3"},
           {"--name", "127.0.0.2=a", "--name", "127.0.0.2=b"},
           {"--listen", "localhost"},
           {"--max-clients", "0"},
           {"--receive-threads", "0"},
           {"--receive-threads", "17"},
           {"--receive-threads", "2", "--capture", "lo"},
           {"--host-name", "evil_example"},
           {"--host-name", "10.0.0.5"},
           {"--auth", "nopassword"},
           {"--auth", "a:b", "--auth-file", "/nonexistent"},
           {"--auth-file", "/nonexistent/auth"},
           {"--on-event", "telegram:12345"},
           {"--on-event", "telegram:x", "--telegram-token-file", "/etc/hostname"},
           {"--on-event", "ntfy:127.0.0.1/topic"},
           {"--alert-gap", "-1"},
           {"--tls-cert", "/nonexistent/cert.pem"},
           {"--tls-key", "/nonexistent/key.pem"},
           {"--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem"},
           {"--tls-cert", "/dev/null", "--tls-key", "/dev/null"},
           {"--on-event", "127.0.0.1/hook"},
           {"--on-event", "http://127.0.0.1:0/hook"},
           {"--on-event", "http://127.0.0.1/a b"},
           {"--on-event", "http://127.0.0.1/ok", "--on-event", "http:///hook"},
           {"--max-clip", "0"},
           {"--max-clip", "25h"},
           {"--max-clip", "1d"},
           {"--mqtt-snapshot-seconds", "5"},
           {"--mqtt", "127.0.0.1", "--mqtt-snapshot-seconds", "0"},
           {"--mqtt", "127.0.0.1", "--mqtt-snapshot-seconds", "1.5"},
           {"--ice-server", "turn:hub:secret@turn.example:3478", "--ice-password-file",
            "/etc/hostname"},
           {"--ice-server", "turn:hub@turn.example:3478"},
           {"--ice-server", "stun:stun.example:70000"},
           {"--ice-server", "stun:stun example"},
           {"--ice-server", "http://stun.example"},
           {"--bogus"},
       }) {
    std::vector<std::string> argv{hub_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = run_command(argv);
    EXPECT_EQ(result.status, 2) << args[0] << " " << result.err;
    EXPECT_EQ(result.err.rfind("frame-hub: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// As ssh does for its keys: a password file that others may read is named, with the fix.
TEST(HubStartUp, WarnsWhenOthersMayReadTheAuthFile) {
  TempFolder folder("hub-auth-mode");
  const std::string file = folder.file("auth");
  std::ofstream(file) << kAuth << "\n";
  for (const mode_t mode : {0600, 0640, 0604, 0400}) {
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    // A capture interface that does not exist ends the hub right after the file is read.
    const CommandResult result =
        run_command({hub_path(), "--auth-file", file, "--capture", "no-such-if9"});
    const bool warned = result.err.find(file + " may be read") != std::string::npos &&
                        result.err.find("chmod 600 " + file) != std::string::npos;
    EXPECT_EQ(warned, (mode & 077) != 0) << std::oct << mode << ": " << result.err;
    EXPECT_NE(result.status, 0);
  }
}

// The hub raises its open-file limit to the hard limit and starts only with a --max-clients that
// fits in it, run under a lowered limit as an ordinary user can set it (prlimit).
TEST(HubStartUp, RaisesItsOpenFileLimitAndRefusesMaxClientsThatCannotFit) {
  const struct {
    const char* limit;  // soft:hard
    const char* max_clients;
    const char* soft_after;  // the hub's soft limit once started; null: refused
  } cases[] = {
      {"100:100", "200", nullptr},  {"100:100", "37", nullptr},    {"100:100", "36", "100"},
      {"100:2000", "1000", "2000"}, {"100:2000", "2000", nullptr},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> argv{"/usr/bin/prlimit",
                                        std::string("--nofile=") + c.limit,
                                        hub_path(),
                                        "--max-clients",
                                        c.max_clients,
                                        "--http-port",
                                        "0",
                                        "--rtsp-port",
                                        "0"};
    const std::string what = std::string(c.limit) + " --max-clients " + c.max_clients;
    if (!c.soft_after) {
      const CommandResult result = run_command(argv);
      EXPECT_EQ(result.status, 2) << what << ": " << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_NE(result.err.find("--max-clients"), std::string::npos) << result.err;
      const std::string soft = std::string(c.limit).substr(std::string(c.limit).find(':') + 1);
      EXPECT_NE(result.err.find("open-file limit of " + soft), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("besides"), std::string::npos) << result.err;
      continue;
    }
    Subprocess hub(argv);
    EXPECT_NE(hub.read_until("Ctrl+C", 10s).find("browser:"), std::string::npos) << what;
    std::ifstream limits("/proc/" + std::to_string(hub.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    fields >> soft;
    EXPECT_EQ(soft, c.soft_after) << what << ": " << line;
    hub.stop();
    EXPECT_EQ(hub.wait_exit(2s), 0) << what;
  }
}

TEST(HubStartUp, SaysWhereToPointClientsThatOnlyThisMachineCanConnectAndStopsCleanly) {
  // An RTSP port the system picks (8554 may be another program's, or another test's).
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string rtsp_port = std::to_string(probe.local_endpoint().port());
  probe.close();
  Subprocess hub({hub_path(), "--http-port", "0", "--rtsp-port", rtsp_port});
  const std::string out = hub.read_until("Ctrl+C", 10s);
  EXPECT_NE(out.find("listening on 127.0.0.1: only this machine can connect"), std::string::npos)
      << out;
  EXPECT_NE(out.find("--listen 0.0.0.0"), std::string::npos) << out;
  EXPECT_NE(out.find("  browser:        http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("/camera/ID/stream.mjpg"), std::string::npos) << out;
  // Players that play RTSP (Debian's VLC does not).
  EXPECT_NE(out.find("  mpv, ffplay:    rtsp://127.0.0.1:" + rtsp_port + "/ID"), std::string::npos)
      << out;
  hub.stop();
  EXPECT_EQ(hub.wait_exit(1s), 0);
}

}  // namespace
