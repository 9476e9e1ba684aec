// --push: the real hub sends a camera's H.264 on to real media servers on loopback, nginx with
// its RTMP module (Debian's libnginx-mod-rtmp) and srt-live-transmit (srt-tools) listening for
// SRT, and ffprobe reads back what they received; a server that goes away and comes back is
// pushed to again. Both servers run as ordinary processes of the test's user.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/tool_error.h"
#include "hub/push/push_target.h"
#include "support/ffprobe.h"
#include "support/hub_client.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::uint32_t kHost2 = 0x7f000002;  // 127.0.0.2

// nginx on 127.0.0.1:port with one live RTMP application, "live", in the foreground.
class RtmpServer {
 public:
  RtmpServer(const TempFolder& folder, std::uint16_t port) {
    const std::string config = folder.file("nginx.conf");
    std::ofstream(config) << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                             "daemon off;\nmaster_process off;\n"
                             "pid "
                          << folder.file("nginx.pid") << ";\nerror_log " << folder.file("error.log")
                          << ";\nevents {}\nrtmp { server { listen 127.0.0.1:" << port
                          << "; application live { live on; } } }\n";
    process_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-c", config, "-p", folder.path()},
        std::vector<std::string>{}, true);
    if (!eventually([&] { return accepts(port); }, 5s))
      throw std::runtime_error("nginx did not start: " + process_->errors());
  }

 private:
  static bool accepts(std::uint16_t port) {
    try {
      TcpClient probe(port);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::unique_ptr<Subprocess> process_;
};

// What ffprobe reads of the first stream at `location`: "h264 160 120", or its error.
std::string video_of(const std::string& location, const std::vector<std::string>& options = {}) {
  const CommandResult probed =
      ffprobe(location, "stream=codec_name,width,height", "csv=p=0", options, 15s);
  std::string text = probed.status == 0 ? probed.out : probed.err;
  text = text.substr(0, text.find('\n'));  // the video stream's line: MPEG-TS lists more
  for (char& c : text)
    if (c == ',') c = ' ';
  return text;
}

TEST(PushTarget, TakesACameraAndAnRtmpOrSrtUrlAndRefusesTheRest) {
  const hub::PushTarget rtmp = hub::parse_push("yard=rtmp://10.0.0.5/live/yard");
  EXPECT_EQ(rtmp.camera, "yard");
  EXPECT_EQ(rtmp.url, "rtmp://10.0.0.5/live/yard");
  EXPECT_FALSE(rtmp.srt);
  EXPECT_TRUE(hub::parse_push("127.0.0.2=srt://media:8890?streamid=publish:yard").srt);
  EXPECT_FALSE(hub::parse_push("gate=rtmps://live.example.net/app/key").srt);
  for (const char* refused :
       {"rtmp://10.0.0.5/live", "=rtmp://10.0.0.5/live", "yard=http://x/", "yard=rtmp://",
        "yard=rtmp:///live", "yard=rtmp://h/a b", "yard=srt://h:1\n", "yard=rtmp://h/caf\xc3\xa9"})
    EXPECT_THROW(hub::parse_push(refused), tool::UsageError) << refused;
}

// nginx receives the camera as H.264 of its size; stopped and started again, it gets the camera
// again, the outage said once and the push's return said.
TEST(HubPush, NginxRtmpGetsTheCameraAndGetsItAgainAfterARestart) {
  TempFolder folder("hub-push");
  const std::uint16_t port = free_tcp_port();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/yard";
  auto server = std::make_unique<RtmpServer>(folder, port);
  HubProcess hub(FRAME_HUB_PATH, {"--push", "127.0.0.2=" + url}, {}, true);
  FrameStreamer camera({kHost2, 0}, solid_frame(0x07e0));
  EXPECT_TRUE(eventually([&] { return video_of(url) == "h264 160 120"; }, 15s)) << video_of(url);

  server.reset();
  const std::string lost = "frame-hub: push: warning: 127.0.0.2=" + url + ": ";
  EXPECT_TRUE(
      eventually([&] { return hub.process().errors().find(lost) != std::string::npos; }, 5s))
      << hub.process().errors();
  server = std::make_unique<RtmpServer>(folder, port);
  EXPECT_TRUE(eventually(
      [&] {
        return hub.process().errors().find("127.0.0.2=" + url + ": pushing again") !=
               std::string::npos;
      },
      15s))
      << hub.process().errors();
  EXPECT_EQ(video_of(url), "h264 160 120");
  const std::string errors = hub.process().errors();
  EXPECT_EQ(errors.find(lost, errors.find(lost) + 1), std::string::npos) << "said more than once";
}

// srt-live-transmit, listening, writes what it receives to a file: MPEG-TS with the camera's
// H.264.
TEST(HubPush, AnSrtListenerGetsTheCameraAsMpegTs) {
  TempFolder folder("hub-push");
  const std::uint16_t port = free_tcp_port();  // SRT is UDP; a free TCP port is free enough here
  const std::string received = folder.file("received.ts");
  Subprocess listener(
      {"/bin/sh", "-c", "exec /usr/bin/srt-live-transmit -q \"$1\" file://con > \"$2\"", "sh",
       "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener", received},
      {}, true);
  HubProcess hub(FRAME_HUB_PATH, {"--push", "127.0.0.2=srt://127.0.0.1:" + std::to_string(port)},
                 {}, true);
  FrameStreamer camera({kHost2, 0}, solid_frame(0xf800));
  EXPECT_TRUE(eventually(
      [&] {
        return video_of(received, {"-f", "mpegts"}) == "h264 160 120";
      },
      15s))
      << video_of(received, {"-f", "mpegts"}) << "\n"
      << hub.process().errors() << listener.errors();
}

}  // namespace
