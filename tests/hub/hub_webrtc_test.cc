// WebRTC through WHEP against the real hub: aiortc (tests/support/whep_client.py) as the player,
// the hub's refusals of what is not a WHEP offer, and the sessions' ends as /cameras.json counts
// them.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/browser.h"
#include "support/command.h"
#include "support/hub_client.h"
#include "support/isolation.h"
#include "support/probe_output.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::uint32_t kHost2 = 0x7f000002;  // 127.0.0.2
const std::string kWhep = "/camera/127.0.0.2/whep";
// Orange, RGB565 31/32/0: 255, 130, 0 once widened.
constexpr std::uint16_t kOrange = (31 << 11) | (32 << 5);

// The camera's WebRTC sessions as /cameras.json counts them; -1 without the camera.
int webrtc_sessions(std::uint16_t port) {
  const std::string body = http_get(port, "/cameras.json").body;
  std::smatch found;
  if (!std::regex_search(body, found, std::regex(R"re("webrtc":(\d+))re"))) return -1;
  return std::stoi(found[1]);
}

// whep_client.py playing `url` with its `args`.
Subprocess whep_client(std::uint16_t port, const std::vector<std::string>& args,
                       const std::string& path = kWhep) {
  std::vector<std::string> argv{"/usr/bin/python3", TESTS_SUPPORT_DIR "/whep_client.py",
                                "http://127.0.0.1:" + std::to_string(port) + path};
  argv.insert(argv.end(), args.begin(), args.end());
  return Subprocess(argv, {}, true);
}

// The hub with `args`, and a camera, 127.0.0.2, sending orange: listed once the test begins.
struct OrangeCamera {
  explicit OrangeCamera(std::vector<std::string> args = {})
      : hub(FRAME_HUB_PATH, std::move(args)),
        port(hub.http_port()),
        sender({kHost2, 0}, solid_frame(kOrange)) {
    EXPECT_TRUE(eventually([&] { return webrtc_sessions(port) == 0; }, 5s));
  }
  HubProcess hub;
  std::uint16_t port;
  FrameStreamer sender;
};

// A veth pair in the test's own network, 10.77.0.1 and 10.77.0.2: ICE gathers no candidate on
// loopback (neither libnice, in the hub, nor aiortc).
class Whep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_in_private_network())
      GTEST_SKIP() << "needs root in a network namespace of its own, where it makes a veth pair "
                      "for ICE with ip(8)";
    const CommandResult made = run_command(
        {"/bin/sh", "-c",
         "ip link add whep0 type veth peer name whep1 && ip addr add 10.77.0.1/24 dev whep0 && "
         "ip addr add 10.77.0.2/24 dev whep1 && ip link set whep0 up && ip link set whep1 up"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  void TearDown() override {
    if (root_in_private_network()) run_command({"/bin/sh", "-c", "ip link del whep0"});
  }
};

// The three numbers that `three_numbers` finds in `said`: the camera's orange, near enough.
void expect_orange(const std::string& said, const std::string& three_numbers) {
  std::smatch rgb;
  ASSERT_TRUE(std::regex_search(said, rgb, std::regex(three_numbers))) << said;
  const double expected[] = {255, 130, 0};
  for (int channel = 0; channel < 3; ++channel)
    EXPECT_NEAR(std::stod(rgb[channel + 1]), expected[channel], 24) << said;
}

TEST_F(Whep, AiortcPlaysTheCamerasColourAndDeleteEndsItsSession) {
  const OrangeCamera camera;
  const std::uint16_t port = camera.port;

  Subprocess player =
      whep_client(port, {"--frames", "15", "--end", "delete", "--hold-before", "2", "--hold", "3"});
  const std::string said = player.read_until("\"rgb\"", 20s);
  ASSERT_NE(said.find("\"rgb\""), std::string::npos) << said << player.errors();
  EXPECT_EQ(json_number(said, "status"), 201) << said;
  EXPECT_EQ(json_text(said, "content_type"), "application/sdp");
  EXPECT_TRUE(std::regex_match(json_text(said, "location"),
                               std::regex("/camera/127\\.0\\.0\\.2/whep/[0-9a-f]{32}")))
      << said;
  EXPECT_EQ(json_number(said, "frames"), 15) << said << player.errors();
  expect_orange(said, R"re("rgb":\[([-0-9.e]+),([-0-9.e]+),([-0-9.e]+)\])re");
  // The session counts while it plays, and ends with its DELETE while the player still holds
  // its connection open.
  EXPECT_EQ(webrtc_sessions(port), 1);
  const std::string deleted = player.read_until("deleted", 10s);
  EXPECT_EQ(json_number(deleted.substr(deleted.find("{\"deleted")), "deleted"), 200) << deleted;
  EXPECT_TRUE(eventually([&] { return webrtc_sessions(port) == 0; }, 2s));
  EXPECT_EQ(player.wait_exit(15s), 0) << player.errors();
}

// A page of the hub's own origin plays the camera as a browser's WHEP player does: a receive-only
// transceiver, its offer POSTed once its candidates are gathered, the answer set. Chromium runs
// with its own settings, as a user's does.
TEST_F(Whep, ChromiumPlaysTheCameraFromTheHubsOwnPage) {
  const OrangeCamera camera;
  const std::uint16_t port = camera.port;
  TempFolder folder("hub-whep");
  Browser browser(CHROMIUM_PATH, folder.file("profile"), 800, 600);
  browser.open("http://127.0.0.1:" + std::to_string(port) + "/");
  // An expression, as evaluate() takes: the session is made as the test waits.
  browser.evaluate(R"js((
    window.whep = (async () => {
      const pc = new RTCPeerConnection();
      pc.addTransceiver('video', {direction: 'recvonly'});
      const video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      document.body.appendChild(video);
      pc.ontrack = (e) => { video.srcObject = new MediaStream([e.track]); };
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((done) => {
        pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
        if (pc.iceGatheringState === 'complete') done();
      });
      const answer = await fetch('/camera/127.0.0.2/whep', {
        method: 'POST', headers: {'Content-Type': 'application/sdp'}, body: pc.localDescription.sdp});
      window.whepStatus = answer.status;
      window.whepLocation = answer.headers.get('Location');
      await pc.setRemoteDescription({type: 'answer', sdp: await answer.text()});
      window.whepVideo = video;
    })(),
    1))js");
  ASSERT_TRUE(browser.wait_for(
      "window.whepVideo && window.whepVideo.getVideoPlaybackQuality().totalVideoFrames >= 10", 20s))
      << browser.evaluate("window.whepStatus") << browser.log();
  EXPECT_EQ(browser.evaluate("window.whepStatus"), "201");
  EXPECT_EQ(webrtc_sessions(port), 1);
  const std::string colour = browser.evaluate(R"js((() => {
    const v = window.whepVideo, c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(c.width / 4, c.height / 4, c.width / 2, c.height / 2).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; ++k) sum[k] += d[i + k];
    return sum.map((s) => s / (d.length / 4)).concat([c.width, c.height]);
  })())js");
  expect_orange(colour, R"re(\[([-0-9.e]+),([-0-9.e]+),([-0-9.e]+),160,120\])re");
  // The page's DELETE ends it.
  browser.evaluate("fetch(window.whepLocation, {method: 'DELETE'}).then((r) => r.status)");
  EXPECT_TRUE(eventually([&] { return webrtc_sessions(port) == 0; }, 3s));
}

TEST_F(Whep, AVanishedPlayersSessionEndsAfterThirtySecondsOfSilence) {
  const OrangeCamera camera;
  const std::uint16_t port = camera.port;
  Subprocess player = whep_client(port, {"--frames", "3", "--end", "vanish"});
  const std::string said = player.read_until("\"rgb\"", 20s);
  ASSERT_EQ(json_number(said, "status"), 201) << said << player.errors();
  EXPECT_EQ(player.wait_exit(5s), 0);
  const auto gone = std::chrono::steady_clock::now();
  // Held while silence is short of the bound, ended once past it.
  EXPECT_FALSE(eventually([&] { return webrtc_sessions(port) == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return webrtc_sessions(port) == 0; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 25s);
}

TEST_F(Whep, ASessionWhoseIceFailsEndsBeforeItsSilenceWould) {
  const OrangeCamera camera;
  const std::uint16_t port = camera.port;
  Subprocess player = whep_client(port, {"--end", "unanswered", "--hold", "30"});
  const std::string said = player.read_until("\"rgb\"", 20s);
  ASSERT_EQ(json_number(said, "status"), 201) << said << player.errors();
  EXPECT_EQ(webrtc_sessions(port), 1);
  // libnice gives up on its checks within about 7 s; 30 s of silence would end it later.
  EXPECT_TRUE(eventually([&] { return webrtc_sessions(port) == 0; }, 20s));
}

TEST_F(Whep, SessionsHoldClientSlots) {
  // Two slots: the first session holds one, and the second offer's connection the other.
  const OrangeCamera camera({"--max-clients", "2"});
  const std::uint16_t port = camera.port;
  Subprocess first = whep_client(port, {"--frames", "2", "--end", "delete", "--hold-before", "6"});
  ASSERT_EQ(json_number(first.read_until("\"rgb\"", 20s), "status"), 201) << first.errors();
  Subprocess second = whep_client(port, {"--frames", "2"});
  const std::string refused = second.read_until("\"rgb\"", 20s);
  EXPECT_EQ(json_number(refused, "status"), 503) << refused;
  EXPECT_NE(json_text(refused, "body").find("--max-clients"), std::string::npos) << refused;
}

// What is not a WHEP offer gets no session; each answer from the real hub's web server, the
// offer's body read whole or refused unread.
TEST(WhepRefusals, WhatIsNotAnOfferIsRefused) {
  const OrangeCamera camera;
  const std::uint16_t port = camera.port;
  const auto post = [&](const std::string& path, const std::string& type, const std::string& body,
                        const std::string& extra = "") {
    return raw_request(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                                 type + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n" + extra + "\r\n" + body);
  };
  const std::string video =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:abcd\r\n"
      "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 00\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n";
  const struct {
    const char* what;
    std::string path, type, body;
    int status;
  } cases[] = {
      {"not SDP", kWhep, "application/sdp", "hello", 400},
      {"SDP without a media line", kWhep, "application/sdp",
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", 400},
      {"video in VP8 only", kWhep, "application/sdp", video + "a=rtpmap:96 VP8/90000\r\n", 400},
      {"H.264 in packetization mode 0", kWhep, "application/sdp",
       video + "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0;"
               "profile-level-id=42e01f\r\n",
       400},
      {"H.264 of the high profile", kWhep, "application/sdp",
       video + "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;"
               "profile-level-id=640c1f\r\n",
       400},
      {"a form, not SDP", kWhep, "application/x-www-form-urlencoded", "a=b", 415},
      {"a body past 32 KiB", kWhep, "application/sdp", std::string(33 * 1024, 'a'), 413},
      {"a camera that is not there", "/camera/127.0.0.9/whep", "application/sdp", video, 404},
  };
  for (const auto& c : cases) {
    const HttpResponse answer = post(c.path, c.type, c.body);
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.head << answer.body;
  }
  // A page of another origin may not start a session; other methods are named in Allow.
  EXPECT_EQ(post(kWhep, "application/sdp", video, "Origin: http://evil.example\r\n").status, 403);
  const HttpResponse got = http_get(port, kWhep);
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(got.field("Allow"), "POST");
  const HttpResponse unknown =
      raw_request(port, "DELETE " + kWhep +
                            "/0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: "
                            "127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  // A body on a route that takes none is refused as before.
  EXPECT_EQ(raw_request(port,
                        "GET /cameras.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                        "3\r\nConnection: close\r\n\r\nabc")
                .status,
            400);
  EXPECT_EQ(webrtc_sessions(port), 0);
}

}  // namespace
