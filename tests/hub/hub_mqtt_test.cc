// frame-hub on a real MQTT broker (mosquitto, started by the test on a free loopback port), as
// Home Assistant sees it through mosquitto_sub: the discovery of each camera, motion ON then OFF
// with the image at the event, the image every --mqtt-snapshot-seconds, "offline" when the hub
// is killed, and a broker restart that the hub rides out without its live clients noticing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "support/command.h"
#include "support/hub_client.h"
#include "support/scenes.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::uint32_t kHost2 = 0x7f000002;  // 127.0.0.2
constexpr std::uint32_t kHost3 = 0x7f000003;  // 127.0.0.3

bool accepts(std::uint16_t port) {
  try {
    TcpClient probe(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// mosquitto on 127.0.0.1:port, without persistence: a restart forgets every retained message.
// Without `anonymous`, it refuses every client (the hub has no user name to give it). Its log
// names each subscription as it takes it ("ID QOS TOPIC"), besides its usual lines.
class Broker {
 public:
  Broker(const TempFolder& folder, std::uint16_t port, bool anonymous = true) : port_(port) {
    const std::string config = folder.file("mosquitto.conf");
    {
      std::ofstream file(config);
      file << "listener " << port << " 127.0.0.1\nallow_anonymous "
           << (anonymous ? "true" : "false") << "\n";
      for (const char* type : {"error", "warning", "notice", "information", "subscribe"})
        file << "log_type " << type << "\n";
    }
    process_ =
        std::make_unique<Subprocess>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config},
                                     std::vector<std::string>{}, true);
    if (!eventually([&] { return accepts(port); }, 5s))
      throw std::runtime_error("mosquitto did not start: " + process_->errors());
  }

  // mosquitto_sub on `topics`, a line in mosquitto_sub's `format` for each message, returned once
  // the broker has taken every subscription: whatever is published from then on reaches it.
  std::unique_ptr<Subprocess> subscribe(const std::vector<std::string>& topics,
                                        const std::string& format) {
    static int subscribers = 0;
    const std::string id = "test-sub-" + std::to_string(++subscribers);
    std::vector<std::string> argv{"/usr/bin/mosquitto_sub",
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(port_),
                                  "-i",
                                  id,
                                  "-F",
                                  format};
    for (const std::string& topic : topics) argv.insert(argv.end(), {"-t", topic});
    auto sub = std::make_unique<Subprocess>(argv);
    // The broker takes a client's topics in order, and the last one's line comes once the others
    // are held.
    const std::string taken = ": " + id + " 0 " + topics.back() + "\n";
    if (!eventually([&] { return process_->errors().find(taken) != std::string::npos; }, 5s))
      throw std::runtime_error("mosquitto_sub did not subscribe: " + process_->errors());
    return sub;
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<Subprocess> process_;
};

// mosquitto_sub on every topic of the hub and of the discovery: "TOPIC LENGTH PAYLOAD" a line.
std::unique_ptr<Subprocess> subscriber(Broker& broker) {
  return broker.subscribe({"homeassistant/#", "frame-hub/#"}, "%t %l %p");
}

void play_square(int from, int to, int count, std::uint32_t host = kHost2) {
  LoopbackSender sender({host, 0});
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += 33ms;
    sender.send_all(slices(moving_square_scene(i, from, to)));
  }
}

TEST(HubMqtt, HomeAssistantSeesTheCameraItsMotionOnThenOffTheImageAndOfflineWhenKilled) {
  TempFolder folder("hub-mqtt");
  const std::uint16_t port = free_tcp_port();
  Broker broker(folder, port);
  const auto sub = subscriber(broker);
  HubProcess hub(FRAME_HUB_PATH,
                 {"--mqtt", "127.0.0.1:" + std::to_string(port), "--motion-hold", "1"});
  play_square(60, 90, 150);
  const std::string seen = sub->read_until("frame-hub/127.0.0.2/motion 3 OFF", 5s);
  const std::string id = "frame_hub_127_0_0_2";
  for (const std::string& expected : std::vector<std::string>{
           "frame-hub/status 6 online", "homeassistant/binary_sensor/" + id + "/motion/config ",
           "\"device_class\":\"motion\",\"state_topic\":\"frame-hub/127.0.0.2/motion\"",
           "homeassistant/camera/" + id + "/image/config ",
           "\"topic\":\"frame-hub/127.0.0.2/image\"", "\"identifiers\":[\"" + id + "\"]",
           "\"sw_version\":\"", "\"configuration_url\":\"http://127.0.0.1:",
           "\"availability\":[{\"topic\":\"frame-hub/status\"},{\"topic\":\"frame-hub/"
           "127.0.0.2/availability\"}],\"availability_mode\":\"all\"",
           "frame-hub/127.0.0.2/availability 6 online", "frame-hub/127.0.0.2/problem 3 OFF",
           "frame-hub/127.0.0.2/motion 3 OFF"})
    EXPECT_NE(seen.find(expected), std::string::npos) << expected << "\n" << seen;
  // OFF at the discovery, ON at the event with its image, OFF at its end.
  const auto on = seen.find("frame-hub/127.0.0.2/motion 2 ON");
  ASSERT_NE(on, std::string::npos) << seen;
  EXPECT_LT(seen.find("frame-hub/127.0.0.2/motion 3 OFF"), on);
  EXPECT_NE(seen.find("frame-hub/127.0.0.2/motion 3 OFF", on), std::string::npos);
  std::smatch image;
  ASSERT_TRUE(
      std::regex_search(seen, image, std::regex("frame-hub/127\\.0\\.0\\.2/image ([0-9]+) ")))
      << seen;
  EXPECT_GT(std::stoi(image[1]), 500);

  hub.process().kill();
  EXPECT_NE(sub->read_until("frame-hub/status 7 offline", 5s).find("frame-hub/status 7 offline"),
            std::string::npos);
}

// Per camera from the configuration file: a camera's zones its events touched on its zones topic,
// each zone a motion sensor of its own, ON while the event has touched it, and a camera not to be
// announced is never heard of, though it moves as much.
TEST(HubMqtt, TheZonesAnEventTouchedAreOnItsTopicAndACameraNotAnnouncedIsNeverHeardOf) {
  TempFolder folder("hub-mqtt");
  const std::uint16_t port = free_tcp_port();
  Broker broker(folder, port);
  const auto sub = subscriber(broker);
  const std::string config = folder.file("frame-hub.yml");
  std::ofstream(config) << "mqtt: 127.0.0.1:" << port
                        << "\nmotion-hold: 0.5\n"
                           "cameras:\n"
                           "  127.0.0.2:\n"
                           "    zones:\n"
                           "      sky: [[0, 0], [160, 0], [160, 30], [0, 30]]\n"
                           "      road: [[0, 40], [160, 40], [160, 80], [0, 80]]\n"
                           "  127.0.0.3:\n"
                           "    mqtt: false\n";
  HubProcess hub(FRAME_HUB_PATH, {"--config", config});
  std::thread hidden([] { play_square(30, 60, 90, kHost3); });
  play_square(30, 60, 90);
  hidden.join();
  sub->read_until("frame-hub/127.0.0.2/motion 3 OFF", 5s);
  // A moment more for what the other camera's end might have sent.
  const std::string seen = sub->read_until("(nothing)", 1s);
  // The list at the start.
  const auto start = seen.find("frame-hub/127.0.0.2/zones 8 [\"road\"]");
  ASSERT_NE(start, std::string::npos) << seen;
  EXPECT_LT(start, seen.find("frame-hub/127.0.0.2/motion 2 ON")) << seen;
  for (const std::string zone : {"road", "sky"})
    EXPECT_NE(
        seen.find("homeassistant/binary_sensor/frame_hub_127_0_0_2/zone_" + zone + "/config "),
        std::string::npos)
        << zone << "\n"
        << seen;
  EXPECT_NE(seen.find("\"name\":\"Motion in road\""), std::string::npos) << seen;
  const auto road_on = seen.find("frame-hub/127.0.0.2/zone/road 2 ON");
  ASSERT_NE(road_on, std::string::npos) << seen;
  EXPECT_NE(seen.find("frame-hub/127.0.0.2/zone/road 3 OFF", road_on), std::string::npos) << seen;
  EXPECT_EQ(seen.find("frame-hub/127.0.0.2/zone/sky 2 ON"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("[\"sky"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("127.0.0.3"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("127_0_0_3"), std::string::npos) << seen;
}

// A broker that refuses the hub: the hub goes on and says so as a warning of its MQTT link; under
// systemd (standard error the stream that JOURNAL_STREAM names) with the warning's syslog
// priority first, for the journal, and without it when standard error is another file.
TEST(HubMqtt, ARefusingBrokerIsAWarningWithItsPriorityForTheJournalAlone) {
  TempFolder folder("hub-mqtt");
  const std::uint16_t port = free_tcp_port();
  Broker broker(folder, port, false);
  const std::string said =
      "frame-hub: mqtt: warning: the broker 127.0.0.1:" + std::to_string(port) +
      " refused the connection: ";
  const std::vector<std::string> args{"--mqtt", "127.0.0.1:" + std::to_string(port)};
  const std::string journal = folder.file("journal");
  std::ofstream(journal).close();
  {
    // The hub's standard error is the file, and JOURNAL_STREAM names it, as systemd does.
    HubProcess hub({"/bin/sh", "-c",
                    "f=$1; shift; JOURNAL_STREAM=$(stat -c %d:%i \"$f\") exec \"$@\" 2>>\"$f\"",
                    "sh", journal, FRAME_HUB_PATH},
                   args, {}, false, 10s);
    const auto written = [&] {
      std::stringstream text;
      text << std::ifstream(journal).rdbuf();
      return text.str();
    };
    EXPECT_TRUE(eventually([&] { return written().find(said) != std::string::npos; }, 5s))
        << written();
    EXPECT_EQ(written().rfind("<4>" + said, 0), 0u) << written();
  }
  // JOURNAL_STREAM inherited, standard error elsewhere (a pipe here): plain lines.
  struct stat status {};
  ASSERT_EQ(stat(journal.c_str(), &status), 0);
  HubProcess hub(
      FRAME_HUB_PATH, args,
      {"JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)},
      true);
  EXPECT_TRUE(
      eventually([&] { return hub.process().errors().find(said) != std::string::npos; }, 5s))
      << hub.process().errors();
  EXPECT_EQ(hub.process().errors().rfind(said, 0), 0u) << hub.process().errors();
}

// Home Assistant's ids have no dots: a camera named 127_0_0_3 would be the same device as the
// unnamed camera 127.0.0.3, and one of them would vanish from it. The hub refuses that name
// before it reaches the broker; cameras whose ids differ, however alike, are a device each.
TEST(HubMqtt, NoTwoCamerasShareAHomeAssistantDevice) {
  TempFolder folder("hub-mqtt");
  const std::uint16_t port = free_tcp_port();
  Broker broker(folder, port);
  const auto sub = subscriber(broker);
  const std::string broker_address = "127.0.0.1:" + std::to_string(port);
  const CommandResult refused =
      run_command({FRAME_HUB_PATH, "--mqtt", broker_address, "--name", "127.0.0.2=127_0_0_3",
                   "--http-port", "0", "--rtsp-port", "0"},
                  false, 5s);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("Home Assistant's id of the address 127.0.0.3"), std::string::npos)
      << refused.err;
  EXPECT_EQ(sub->output(), "") << "the refused hub reached the broker";

  HubProcess hub(FRAME_HUB_PATH, {"--mqtt", broker_address, "--name", "127.0.0.2=127-0-0-3"});
  FrameStreamer named({kHost2, 0}, solid_frame(0xf800));
  FrameStreamer unnamed({kHost3, 0}, solid_frame(0x001f));
  // Each camera's three entities: "TOPIC LENGTH PAYLOAD" with the payload's unique_id.
  std::map<std::string, std::string> configs;
  const std::regex config("(homeassistant/[^ ]+/config) [0-9]+ .*\"unique_id\":\"([^\"]+)\"");
  eventually(
      [&] {
        std::istringstream lines(sub->output());
        for (std::string line; std::getline(lines, line);)
          if (std::smatch m; std::regex_search(line, m, config)) configs[m[1]] = m[2];
        return configs.size() >= 6;
      },
      5s);
  EXPECT_EQ(
      configs,
      (std::map<std::string, std::string>{
          {"homeassistant/binary_sensor/frame_hub_127-0-0-3/motion/config",
           "frame_hub_127-0-0-3_motion"},
          {"homeassistant/binary_sensor/frame_hub_127_0_0_3/motion/config",
           "frame_hub_127_0_0_3_motion"},
          {"homeassistant/binary_sensor/frame_hub_127-0-0-3/problem/config",
           "frame_hub_127-0-0-3_problem"},
          {"homeassistant/binary_sensor/frame_hub_127_0_0_3/problem/config",
           "frame_hub_127_0_0_3_problem"},
          {"homeassistant/camera/frame_hub_127-0-0-3/image/config", "frame_hub_127-0-0-3_image"},
          {"homeassistant/camera/frame_hub_127_0_0_3/image/config", "frame_hub_127_0_0_3_image"}}));
}

// The bytes that mosquitto_sub's %x wrote as hexadecimal.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(HubMqtt, TheImageTopicGetsTheCamerasPictureEverySnapshotInterval) {
  TempFolder folder("hub-mqtt");
  const std::uint16_t port = free_tcp_port();
  Broker broker(folder, port);
  // Each image as "ARRIVAL LENGTH HEX", ARRIVAL in Unix seconds.
  const auto sub = broker.subscribe({"frame-hub/+/image"}, "%U %l %x");
  HubProcess hub(FRAME_HUB_PATH,
                 {"--mqtt", "127.0.0.1:" + std::to_string(port), "--mqtt-snapshot-seconds", "1"});
  // A still picture: no motion, so every image is a snapshot.
  FrameStreamer camera({kHost2, 0}, solid_frame(0xf800));
  std::string seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = sub->output();
        return std::count(seen.begin(), seen.end(), '\n') >= 5;
      },
      10s))
      << seen;
  std::istringstream lines(seen);
  std::vector<double> arrivals;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    double arrival = 0;
    std::size_t length = 0;
    std::string hex;
    fields >> arrival >> length >> hex;
    arrivals.push_back(arrival);
    const cv::Mat picture = cv::imdecode(from_hex(hex), cv::IMREAD_COLOR);
    ASSERT_EQ(picture.size(), cv::Size(160, 120)) << line.substr(0, 80);
    EXPECT_EQ(length, hex.size() / 2);
    // Red as the viewer shows it, within JPEG's error.
    const cv::Vec3b middle = picture.at<cv::Vec3b>(60, 80);
    EXPECT_GT(middle[2], 230) << line.substr(0, 80);
    EXPECT_LT(middle[1] + middle[0], 40) << line.substr(0, 80);
  }
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    // A second apart, give or take a busy machine's delays.
    EXPECT_GT(arrivals[i] - arrivals[i - 1], 0.7) << "image " << i;
    EXPECT_LT(arrivals[i] - arrivals[i - 1], 1.6) << "image " << i;
  }
}

TEST(HubMqtt, ABrokerThatRestartsIsRejoinedWhileTheLiveClientsGoOn) {
  TempFolder folder("hub-mqtt");
  const std::uint16_t port = free_tcp_port();
  auto broker = std::make_unique<Broker>(folder, port);
  HubProcess hub(FRAME_HUB_PATH, {"--mqtt", "127.0.0.1:" + std::to_string(port)});
  FrameStreamer camera({kHost2, 0}, still_scene());
  ASSERT_NE(hub.process()
                .read_until("connected to the MQTT broker", 5s)
                .find("connected to the MQTT broker"),
            std::string::npos);
  ASSERT_TRUE(eventually(
      [&] { return http_get(hub.http_port(), "/camera/127.0.0.2/snapshot.jpg").status == 200; },
      5s));
  TcpClient watcher(hub.http_port());
  watcher.send("GET /camera/127.0.0.2/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  MultipartReader reader;
  const std::string head = read_mjpeg(watcher, reader, 5, 10s);
  ASSERT_GE(reader.parts_seen(), 5u) << head;
  // The parts that come within `wait`.
  const auto parts_within = [&](std::chrono::milliseconds wait) {
    const std::size_t before = reader.parts_seen();
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end)
      if (const auto bytes = watcher.receive(100ms)) reader.feed(*bytes);
    return reader.parts_seen() - before;
  };

  // The broker goes for a second, and comes back without any retained message.
  broker.reset();
  EXPECT_GT(parts_within(1s), 15u) << "the MJPEG client waited while the broker was away";
  broker = std::make_unique<Broker>(folder, port);
  const auto sub = subscriber(*broker);
  const std::string seen = sub->read_until("frame-hub/127.0.0.2/motion 3 OFF", 15s);
  EXPECT_NE(seen.find("frame-hub/status 6 online"), std::string::npos) << seen;
  EXPECT_NE(seen.find("homeassistant/binary_sensor/frame_hub_127_0_0_2/motion/config"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("frame-hub/127.0.0.2/motion 3 OFF"), std::string::npos) << seen;
  EXPECT_GT(parts_within(1s), 15u);
  EXPECT_TRUE(reader.well_formed());
}

// A board that stops sending: its motion and picture go unavailable and its problem sensor ON
// within 3 s, while the hub stays online; its frames back, all is as it was.
TEST(HubMqtt, ASilentCameraIsUnavailableWithItsProblemOnAndBackWithItsFrames) {
  TempFolder folder("hub-mqtt");
  const std::uint16_t port = free_tcp_port();
  Broker broker(folder, port);
  const auto sub =
      broker.subscribe({"frame-hub/127.0.0.2/availability", "frame-hub/127.0.0.2/problem",
                        "frame-hub/127.0.0.2/state", "frame-hub/status"},
                       "%t %p");
  HubProcess hub(FRAME_HUB_PATH, {"--mqtt", "127.0.0.1:" + std::to_string(port)});
  auto camera = std::make_unique<FrameStreamer>(net::Endpoint{kHost2, 0}, still_scene());
  sub->read_until("frame-hub/127.0.0.2/availability online", 5s);
  ASSERT_TRUE(eventually(
      [&] { return sub->output().find("frame-hub/127.0.0.2/problem OFF") != std::string::npos; },
      2s))
      << sub->output();

  camera.reset();
  const auto stopped = std::chrono::steady_clock::now();
  const std::string silent = sub->read_until("frame-hub/127.0.0.2/availability offline", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  for (const char* expected :
       {"frame-hub/127.0.0.2/problem ON", "frame-hub/127.0.0.2/state {\"state\":\"no signal\"}"})
    EXPECT_TRUE(eventually([&] { return sub->output().find(expected) != std::string::npos; }, 2s))
        << expected << "\n"
        << sub->output();
  EXPECT_EQ(sub->output().find("frame-hub/status offline"), std::string::npos) << sub->output();

  const std::size_t before = sub->output().size();
  camera = std::make_unique<FrameStreamer>(net::Endpoint{kHost2, 0}, still_scene());
  EXPECT_TRUE(eventually(
      [&] {
        const std::string back = sub->output().substr(before);
        return back.find("frame-hub/127.0.0.2/availability online") != std::string::npos &&
               back.find("frame-hub/127.0.0.2/problem OFF") != std::string::npos;
      },
      5s))
      << sub->output();
}

// A broker that cannot be reached is said once, with the reason, however many times the hub
// tries again; once it is there, the hub says it got through.
TEST(HubMqtt, ABrokerOutOfReachIsSaidOnceWithTheReasonAndAgainWhenReached) {
  TempFolder folder("hub-mqtt");
  const std::uint16_t port = free_tcp_port();
  HubProcess hub(FRAME_HUB_PATH, {"--mqtt", "127.0.0.1:" + std::to_string(port)}, {}, true);
  const std::string said =
      "frame-hub: mqtt: warning: cannot reach the broker 127.0.0.1:" + std::to_string(port) +
      ": Connection refused";
  ASSERT_TRUE(
      eventually([&] { return hub.process().errors().find(said) != std::string::npos; }, 5s))
      << hub.process().errors();
  // Tries at 1, 2 and 4 s: none said again.
  std::this_thread::sleep_for(3500ms);
  const std::string errors = hub.process().errors();
  EXPECT_EQ(errors.find(said, errors.find(said) + 1), std::string::npos) << errors;

  Broker broker(folder, port);
  EXPECT_NE(hub.process()
                .read_until("connected to the MQTT broker", 10s)
                .find("connected to the MQTT broker 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
}

}  // namespace
