// frame-hub's configuration file (--config): files good and bad through the parser, each error
// one line with the file, the line and the key; then the real hub with two cameras set apart in
// one file (names, motion thresholds, recording), the file read again on SIGHUP, and a broken
// file refused while the hub runs on as it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/tool_error.h"
#include "hub/main/hub_options.h"
#include "support/command.h"
#include "support/hub_client.h"
#include "support/scenes.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::uint32_t kStreet = 0x7f000002;  // 127.0.0.2
constexpr std::uint32_t kDoor = 0x7f000003;    // 127.0.0.3

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

hub::HubCommandLine parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"frame-hub"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return hub::parse_hub_command_line(static_cast<int>(argv.size()), argv.data());
}

// Every kind of error a hand-written file holds is one line: the file, the line of the key, the
// key, and why.
TEST(HubConfigFile, AnUnknownKeyAWrongTypeOrAValueOutOfRangeNamesTheFileLineAndKey) {
  TempFolder folder("hub-config");
  const std::string path = folder.file("frame-hub.yml");
  const struct {
    const char* text;
    const char* error;  // after "PATH:"
  } cases[] = {
      {"port: 2016\nsacle: 2\n", "2: sacle: unknown key"},
      {"config: other.yml\n", "1: config: unknown key"},
      {"scale: two\n", "1: scale: "},
      {"# the size\n\nscale: 9\n", "3: scale: "},
      {"listen: [127.0.0.1, 0.0.0.0]\n", "1: listen: takes one value, not a list"},
      {"keep-size: {a: 1}\n", "1: keep-size: expected a value"},
      {"max-clip: 25h\n", "1: max-clip: \"25h\" is not a duration"},
      {"motion-hold: 4000\n", "1: motion-hold: "},
      {"cameras: 5\n", "1: cameras: expected a section per camera"},
      {"cameras:\n  10.0.0.7:\n    name: street\n    color: red\n",
       "4: color: unknown key in camera 10.0.0.7's section"},
      {"cameras:\n  10.0.0.7:\n    record: maybe\n", "3: record: expected true or false"},
      {"cameras:\n  10.0.0.7:\n    motion-level: 300\n",
       "3: motion-level: 300 is out of range (1 to 254)"},
      {"cameras:\n  10.0.0.7:\n    motion-area: lots\n",
       "3: motion-area: expected a number, got \"lots\""},
      {"cameras:\n  10.0.0.7:\n    keep-days: 1.5\n",
       "3: keep-days: expected a whole number, got \"1.5\""},
      {"cameras:\n  10.0.0.7:\n    pre-roll: [1, 2]\n",
       "3: pre-roll: expected a value, not a list"},
      {"cameras:\n  door:\n    record: false\n", "2: door: a camera keyed by its name needs"},
      {"cameras:\n  10.0.0.7:\n    name: 10.0.0.8\n", "3: name: \"10.0.0.8\" reads as the IPv4"},
      {"cameras:\n  10.0.0.7:\n    name: a\n  10.0.0.8:\n    name: a\n",
       "5: name: two cameras are named \"a\""},
      {"cameras:\n  10.0.0.7: {}\n  a:\n    address: 10.0.0.7\n",
       "3: cameras: a second section for the address of line 2"},
      {"cameras:\n  10.0.0.7:\n    masks: [[[0, 0], [10, 0]]]\n",
       "3: masks: expected a polygon: 3 to 64 points"},
      {"cameras:\n  10.0.0.7:\n    masks: [[[0, 0], [161, 0], [0, 10]]]\n",
       "3: masks: the point [161, 0] is outside the picture (X 0 to 160, Y 0 to 120)"},
      {"cameras:\n  10.0.0.7:\n    masks: [[[0, 0], [1.5, 0], [0, 10]]]\n",
       "3: masks: expected a point [X, Y] of whole numbers"},
      {"cameras:\n  10.0.0.7:\n    zones: [[[0, 0], [10, 0], [0, 10]]]\n",
       "3: zones: expected at most 32 zones, each a name and its polygon"},
      {"cameras:\n  10.0.0.7:\n    zones:\n      a b: [[0, 0], [10, 0], [0, 10]]\n",
       "3: zones: \"a b\" is not a zone's name"},
      {"cameras:\n  10.0.0.7:\n    zones:\n      a: [[0, 0], [10, 0], [0, 10]]\n"
       "      a: [[0, 0], [10, 0], [0, 10]]\n",
       "3: zones: two zones are named \"a\""},
      {"cameras:\n  10.0.0.7:\n    zones-only: true\n",
       "2: 10.0.0.7: zones-only: true needs the camera's zones"},
      {"port: 2016\nport: 2017\n", "2: port: given twice (first on line 1)"},
      {"listen: 0.0.0.0\nmqtt-auth-file: /etc/frame-hub/mqtt\n",
       "2: mqtt-auth-file: requires --mqtt"},
      {"cameras:\n  10.0.0.7:\n    name: a\n    name: b\n",
       "4: name: given twice (first on line 3)"},
      {"port: [\n", "2: "},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    try {
      parse({"--config", path});
      ADD_FAILURE() << "taken: " << c.text;
    } catch (const tool::UsageError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(path + ":" + c.error, 0), 0u) << c.text << "\n" << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// A good file: every option in it, the cameras' sections over the hub-wide values, keyed by the
// address or by the name, and the command line over the file.
TEST(HubConfigFile, TheCamerasSectionsGoOverTheHubsValuesAndTheCommandLineOverTheFile) {
  TempFolder folder("hub-config");
  const std::string path = folder.file("frame-hub.yml");
  write_file(path,
             "# frame-hub\n"
             "scale: 2\n"
             "http-port: 8090\n"
             "host-name: [hub.example, nvr.example]\n"
             "motion-area: 2.5\n"
             "motion-hold: 1.5\n"
             "keep-days: 10\n"
             "cameras:\n"
             "  10.0.0.7:\n"
             "    name: street\n"
             "    motion-area: 20\n"
             "    motion-level: 40\n"
             "    record: off\n"
             "    keep-days: 2\n"
             "    mqtt: false\n"
             "  door:\n"
             "    address: 10.0.0.8\n"
             "    motion: no\n"
             "    pre-roll: 2\n"
             "    masks:\n"
             "      - [[0, 0], [40, 0], [40, 30]]\n"
             "    zones:\n"
             "      step: [[0, 60], [160, 60], [160, 120], [0, 120]]\n"
             "    zones-only: true\n");
  const hub::HubCommandLine command =
      parse({"--config", path, "--scale", "3", "--name", "10.0.0.8=porch"});
  const hub::HubOptions& o = command.options;
  EXPECT_EQ(o.scale, 3);  // the command line's
  EXPECT_EQ(o.http_port, 8090);
  EXPECT_EQ(o.host_names, (std::vector<std::string>{"hub.example", "nvr.example"}));
  const hub::CameraTable table = hub::camera_table(o);
  EXPECT_EQ(table.others.thresholds.area_percent, 2.5);
  EXPECT_EQ(table.others.thresholds.hold, 1500ms);
  EXPECT_EQ(table.others.keep_age, std::chrono::hours(240));
  EXPECT_TRUE(table.others.record);
  const hub::CameraSettings& street = table.by_address.at(0x0a000007);
  EXPECT_EQ(street.name, "street");
  EXPECT_EQ(street.thresholds.area_percent, 20);
  EXPECT_EQ(street.thresholds.level, 40);
  EXPECT_EQ(street.thresholds.hold, 1500ms);  // the hub's
  EXPECT_FALSE(street.record);
  EXPECT_EQ(street.keep_age, std::chrono::hours(48));
  EXPECT_FALSE(street.mqtt);
  const hub::CameraSettings& door = table.by_address.at(0x0a000008);
  EXPECT_EQ(door.name, "porch");  // --name's
  EXPECT_FALSE(door.motion);
  EXPECT_EQ(door.pre_roll, 2000ms);
  EXPECT_EQ(door.thresholds.area_percent, 2.5);
  EXPECT_EQ(door.areas.masks, (std::vector<hub::Polygon>{{{0, 0}, {40, 0}, {40, 30}}}));
  ASSERT_EQ(door.areas.zones.size(), 1u);
  EXPECT_EQ(door.areas.zones[0].name, "step");
  EXPECT_EQ(door.areas.zones[0].outline.size(), 4u);
  EXPECT_TRUE(door.areas.zones_only);
  EXPECT_TRUE(street.areas.masks.empty());
  // Looked up as the parts do, by the camera's id.
  const hub::CameraBook book(table);
  EXPECT_EQ(book.of("street").thresholds.level, 40);
  EXPECT_FALSE(book.of("porch").motion);
  EXPECT_TRUE(book.of("10.0.0.9").motion);
  EXPECT_EQ(book.of("10.0.0.7").name, "street");
}

// Sends frames 0..count-1 of `scene` from `from` at 33 ms apart, on this thread.
void play(std::uint32_t from, const std::function<Frame(int)>& scene, int count) {
  LoopbackSender sender({from, 0});
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += 33ms;
    sender.send_all(slices(scene(i)));
  }
}

// Both cameras at once: 1 s still, the square for 1.5 s, then still for 1 s.
void play_both() {
  const auto scene = [](int i) { return moving_square_scene(i, 30, 75); };
  std::thread street([&] { play(kStreet, scene, 105); });
  play(kDoor, scene, 105);
  street.join();
}

// The cameras named in `/events.json`'s events, one per event, in its order.
std::vector<std::string> event_cameras(std::uint16_t port) {
  const std::string body = http_get(port, "/events.json").body;
  std::vector<std::string> cameras;
  const std::string key = "\"camera\":\"";
  for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
    const auto start = at + key.size();
    cameras.push_back(body.substr(start, body.find('"', start) - start));
  }
  return cameras;
}

std::size_t count_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

// The file of the two cameras: the street's area and recording, the door's name, and the
// segments' length, which takes a restart.
std::string file_of(const std::string& record, const std::string& street_area,
                    bool street_records = false, const std::string& door = "door",
                    int segment_seconds = 2) {
  return "motion-hold: 0.5\n"
         "pre-roll: 0\n"
         "segment-seconds: " +
         std::to_string(segment_seconds) +
         "\n"
         "record: " +
         record +
         "\n"
         "cameras:\n"
         "  127.0.0.2:\n"
         "    name: street\n"
         "    motion-area: " +
         street_area +
         "\n"
         "    record: " +
         (street_records ? "true" : "false") +
         "\n"
         "  " +
         door +
         ":\n"
         "    address: 127.0.0.3\n"
         "    motion-area: 1\n";
}

// Two cameras in one file, each with its own name, thresholds and recording: the street's area
// is more than a square covers, so only the door raises events, and only the door is recorded.
// SIGHUP with the street's threshold lowered, its recording on and the door renamed has the
// street raise its event and be recorded, and the door's next event under its new name, while
// the segments' new length is said to take a restart; a broken file on the next SIGHUP is
// refused with its line, and the cameras go on as the file before said.
TEST(HubConfigFile, TwoCamerasGoByTheirOwnSectionsAndSighupAppliesAChangedFileButNotABrokenOne) {
  TempFolder folder("hub-config");
  const std::string path = folder.file("frame-hub.yml");
  const std::string record = folder.file("recordings");
  write_file(path, file_of(record, "50"));
  HubProcess hub(FRAME_HUB_PATH, {"--config", path}, {}, true);
  const std::uint16_t port = hub.http_port();

  play_both();
  ASSERT_TRUE(eventually([&] { return count_of(event_cameras(port), "door") == 1; }, 5s))
      << hub.process().output();
  EXPECT_EQ(event_cameras(port), std::vector<std::string>{"door"});
  const std::string health = http_get(port, "/cameras.json").body;
  EXPECT_NE(health.find("\"name\":\"street\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"name\":\"door\""), std::string::npos) << health;
  EXPECT_TRUE(std::filesystem::is_directory(record + "/door")) << hub.process().output();
  EXPECT_FALSE(std::filesystem::exists(record + "/street"));

  // The street's area lowered: its event comes with the next square.
  write_file(path, file_of(record, "1", true, "porch", 3));
  ASSERT_EQ(::kill(hub.process().pid(), SIGHUP), 0);
  ASSERT_TRUE(eventually(
      [&] { return hub.process().errors().find("read again") != std::string::npos; }, 5s))
      << hub.process().errors();
  EXPECT_NE(hub.process().errors().find("applied only at a restart: segment-seconds\n"),
            std::string::npos)
      << hub.process().errors();
  play_both();
  ASSERT_TRUE(eventually([&] { return count_of(event_cameras(port), "street") == 1; }, 5s))
      << hub.process().output();
  EXPECT_TRUE(eventually([&] { return count_of(event_cameras(port), "porch") == 1; }, 5s));
  EXPECT_EQ(count_of(event_cameras(port), "door"), 1u);
  const std::string renamed = http_get(port, "/cameras.json").body;
  EXPECT_NE(renamed.find("\"name\":\"porch\""), std::string::npos) << renamed;
  EXPECT_EQ(renamed.find("\"name\":\"door\""), std::string::npos) << renamed;
  EXPECT_TRUE(std::filesystem::is_directory(record + "/street")) << hub.process().output();

  // A broken file (the street's area out of range, on line 8) is refused; the street keeps the
  // area it had, and raises its event again.
  write_file(path, file_of(record, "500", true, "porch", 3));
  ASSERT_EQ(::kill(hub.process().pid(), SIGHUP), 0);
  const std::string refusal = path + ":8: motion-area: 500 is out of range";
  ASSERT_TRUE(
      eventually([&] { return hub.process().errors().find(refusal) != std::string::npos; }, 5s))
      << hub.process().errors();
  EXPECT_NE(hub.process().errors().find("runs on with the settings it had"), std::string::npos);
  play_both();
  EXPECT_TRUE(eventually([&] { return count_of(event_cameras(port), "street") == 2; }, 5s))
      << hub.process().output();
  EXPECT_TRUE(hub.process().running());
}

// The real program: an error in the file ends it with status 2 and one line naming the line.
TEST(HubConfigFile, AnErrorInTheFileEndsTheHubWithStatusTwoAndTheLine) {
  TempFolder folder("hub-config");
  const std::string path = folder.file("frame-hub.yml");
  write_file(path, "scale: 1\ncameras:\n  127.0.0.2:\n    motion-frames: 0\n");
  const CommandResult run = run_command({FRAME_HUB_PATH, "--config", path, "--http-port", "0"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "frame-hub: " + path + ":4: motion-frames: 0 is out of range (1 to 1000)\n");
}

}  // namespace

// PUT `body` to the door's areas with `fields` (each line ending in \r\n).
HttpResponse put_areas(std::uint16_t port, const std::string& body, const std::string& fields) {
  return raw_request(port, "PUT /camera/door/areas HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
                               "Content-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body);
}

// Areas drawn on the page: refused without the password, from another origin and as text;
// taken as JSON from the page's origin with it, kept through a kill -9, read back after the
// restart, and applied: a mask over the whole of the door's picture lets its square raise no
// event while the street's same square raises one.
TEST(HubConfigFile, AreasPutFromThePageOutliveAKillAndMaskTheirCamera) {
  TempFolder folder("hub-areas");
  const std::string path = folder.file("frame-hub.yml");
  write_file(path,
             "motion-hold: 0.5\npre-roll: 0\ncameras:\n"
             "  127.0.0.2:\n    name: street\n"
             "  door:\n    address: 127.0.0.3\n    zones:\n      mat: [[0, 0], [9, 0], [9, 9]]\n");
  const std::vector<std::string> args{"--config", path,    "--events", folder.file("events.db"),
                                      "--auth",   "ann:pw"};
  const std::string login = "Authorization: Basic YW5uOnB3\r\n";  // ann:pw
  const std::string json = "Content-Type: application/json\r\n";
  const std::string mask = "{\"masks\":[[[0,0],[160,0],[160,120],[0,120]]]}";
  {
    HubProcess hub(FRAME_HUB_PATH, args, {}, true);
    const std::uint16_t port = hub.http_port();
    EXPECT_EQ(put_areas(port, mask, json).status, 401);
    EXPECT_EQ(put_areas(port, mask, login + json + "Origin: http://evil.example\r\n").status, 403);
    EXPECT_EQ(put_areas(port, mask, login + "Content-Type: text/plain\r\n").status, 415);
    EXPECT_EQ(put_areas(port, mask, login + json + "Origin: http://elsewhere:1\r\n").status, 403);
    // curl, with a body past 1 KiB, waits to be told to go on, and is told at once: it would
    // send the body after its own 10 s else, past its --max-time.
    std::string points;
    for (int i = 0; i < 64; ++i) points += (i ? ",[" : "[") + std::to_string(i) + ",1]";
    const CommandResult curl =
        run_command({"/usr/bin/curl", "-sS", "-u", "ann:pw", "-X", "PUT", "-H",
                     "Content-Type: application/json", "-H", "Expect: 100-continue",
                     "--expect100-timeout", "10", "--max-time", "8", "-w", " %{http_code}",
                     "--data", "{\"zones\":{\"big\":[" + points + "]}}",
                     "http://127.0.0.1:" + std::to_string(port) + "/camera/door/areas"});
    EXPECT_EQ(curl.status, 0) << curl.err;
    EXPECT_NE(curl.out.find("\"big\":[[0, 1], [1, 1]"), std::string::npos) << curl.out;
    EXPECT_EQ(curl.out.substr(curl.out.find_last_of(' ') + 1), "200") << curl.out;
    const HttpResponse kept = put_areas(port, mask, login + json + "Origin: http://127.0.0.1\r\n");
    ASSERT_EQ(kept.status, 200) << kept.head << kept.body;
    ::kill(hub.process().pid(), SIGKILL);
    hub.process().wait_exit(5s);
  }
  HubProcess hub(FRAME_HUB_PATH, args, {}, true);
  const std::uint16_t port = hub.http_port();
  // The page's set replaced the file's: its zone is gone, and the log says so.
  const HttpResponse areas = http_get(port, "/camera/door/areas", login);
  EXPECT_EQ(areas.body,
            "{\"masks\":[[[0, 0], [160, 0], [160, 120], [0, 120]]],\"zones\":{},"
            "\"zones-only\":false}");
  EXPECT_NE(hub.process().errors().find("camera 127.0.0.3: the masks and zones drawn on the page"),
            std::string::npos)
      << hub.process().errors();
  const HttpResponse yaml = http_get(port, "/camera/door/areas.yml", login);
  EXPECT_NE(yaml.body.find("  127.0.0.3:\n    masks:\n      - [[0, 0], [160, 0]"),
            std::string::npos)
      << yaml.body;
  play_both();
  // Both squares moved together: once the street's event is in, the door's would be too.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string body = http_get(port, "/events.json", login).body;
        return body.find("\"camera\":\"street\"") != std::string::npos;
      },
      5s))
      << hub.process().output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(http_get(port, "/events.json", login).body.find("\"camera\":\"door\""),
            std::string::npos);
}
