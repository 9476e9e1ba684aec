// The real frame-hub on loopback, fed by senders on several loopback addresses, and the clients
// a user points at it: MJPEG readers, ffprobe, snapshot fetchers, the live page's WebSocket, and
// clients that misbehave.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/capture_file.h"
#include "common/udp_table.h"
#include "hub/web/live_client.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/hub_cases.h"
#include "support/hub_client.h"
#include "support/hub_pictures.h"
#include "support/pictures.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::uint32_t kHost2 = 0x7f000002;  // 127.0.0.2
constexpr std::uint32_t kHost3 = 0x7f000003;
constexpr std::uint32_t kHost4 = 0x7f000004;
constexpr std::uint32_t kHost5 = 0x7f000005;

std::string hub_path() { return FRAME_HUB_PATH; }

const std::string kMjpegRequest = "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An MJPEG stream read as it arrives: the response head, then its parts.
struct MjpegStream {
  void feed(const std::string& bytes) {
    if (!past_head) {
      head += bytes;
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) return;
      past_head = true;
      parts.feed(head.substr(end + 4));
      return;
    }
    parts.feed(bytes);
  }
  // Reads what `client` has within `wait`, at most `limit` bytes; false once it is closed.
  bool read(TcpClient& client, std::chrono::milliseconds wait, std::size_t limit = 65536) {
    const auto bytes = client.receive(wait, limit);
    if (!bytes) return false;
    feed(*bytes);
    return true;
  }
  std::string head;
  bool past_head = false;
  MultipartReader parts;
};

// The live page's WebSocket read as a raw byte stream: its text messages, its pieces of H.264,
// the numbers of the frames in its other binary messages, in order, and their pictures by camera
// (the server's messages are unmasked).
struct LiveFrames {
  void feed(const std::string& bytes) {
    buffer += bytes;
    if (!past_head) {
      const auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) return;
      past_head = true;
      buffer.erase(0, end + 4);
    }
    for (;;) {
      if (buffer.size() < 2) return;
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
      std::size_t length = byte(1) & 0x7f, at = 2;
      if (length == 126) {
        if (buffer.size() < 4) return;
        length = static_cast<std::size_t>(byte(2)) << 8 | byte(3);
        at = 4;
      } else if (length == 127) {
        if (buffer.size() < 10) return;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
        at = 10;
      }
      if (buffer.size() < at + length) return;
      // A message may come in several frames: the first text or binary, the others
      // continuations (control frames may come between them).
      const int opcode = byte(0) & 0x0f;
      if (opcode == 1 || opcode == 2) {
        kind = opcode;
        message.clear();
      }
      if (opcode <= 2 && kind != 0) message.append(buffer, at, length);
      if (opcode <= 2 && kind != 0 && (byte(0) & 0x80) != 0) {
        if (kind == 1) {
          texts.push_back(message);
        } else if (!message.empty() && message[0] == '\0') {
          pieces.push_back(message);
        } else {
          const auto part = [&](std::size_t i) { return static_cast<std::uint8_t>(message[i]); };
          const std::size_t id = part(0);
          std::uint32_t number = 0;
          for (std::size_t i = 0; i < 4; ++i)
            number |= static_cast<std::uint32_t>(part(1 + id + i)) << (8 * i);
          numbers.push_back(number);
          pictures[message.substr(1, id)].emplace_back(
              message.begin() + static_cast<std::ptrdiff_t>(1 + id + 4), message.end());
        }
        kind = 0;
      }
      buffer.erase(0, at + length);
    }
  }
  std::string buffer;
  bool past_head = false;
  std::string message;  // the message whose frames come, of `kind` (1 text, 2 binary, 0 none)
  int kind = 0;
  std::vector<std::uint32_t> numbers;
  std::map<std::string, std::vector<Frame>> pictures;
  std::vector<std::string> texts;
  std::vector<std::string> pieces;  // of H.264, whole
};

// A live page on a plain socket (`receive_buffer` bytes of it: 0 for the system's), past its
// upgrade to /live, with what came read into `live`.
struct RawLivePage {
  explicit RawLivePage(std::uint16_t port, int receive_buffer = 0) : client(port, receive_buffer) {
    EXPECT_TRUE(client.send(
        "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    live.feed(read_head(client, 5s));
  }
  bool ask(const std::string& request) { return client.send(websocket_text(request)); }
  // Reads what comes within `span`; false once the hub closed the page.
  bool read_for(std::chrono::milliseconds span) {
    for (const auto end = std::chrono::steady_clock::now() + span;
         std::chrono::steady_clock::now() < end;) {
      const auto bytes = client.receive(50ms);
      if (!bytes) return false;
      live.feed(*bytes);
    }
    return true;
  }
  TcpClient client;
  LiveFrames live;
};

class HubTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}, std::vector<std::string> env = {},
             bool capture_errors = false) {
    hub_.reset();  // its UDP port is the next one's
    hub_ =
        std::make_unique<HubProcess>(hub_path(), std::move(args), std::move(env), capture_errors);
  }
  std::uint16_t port() const { return hub_->http_port(); }
  // Waits until `path` answers 200.
  HttpResponse get_when_ready(const std::string& path) {
    HttpResponse response;
    eventually([&] { return (response = http_get(port(), path)).status == 200; }, 5s);
    return response;
  }

  const Frame picture2_ = frame_of(natural_picture(1));
  const Frame picture3_ = frame_of(natural_picture(2));
  std::unique_ptr<HubProcess> hub_;
};

TEST_F(HubTest, MjpegStreamCarriesTheSendersPicturesAndFfprobeRecognisesIt) {
  start();
  FrameStreamer camera({kHost2, 0}, picture2_);
  const cv::Mat expected = as_viewer_converts(picture2_);
  get_when_ready("/snapshot.png");
  for (const std::string path : {"/camera/127.0.0.2/stream.mjpg", "/stream.mjpg"}) {
    TcpClient client(port());
    client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    MultipartReader reader;
    const std::string head = read_mjpeg(client, reader, 10, 10s);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: multipart/x-mixed-replace;boundary=frame"),
              std::string::npos)
        << head;
    EXPECT_TRUE(reader.well_formed());
    const auto parts = reader.take();
    ASSERT_GE(parts.size(), 10u) << path;
    for (const auto& part : parts) {
      const cv::Mat picture = decode(part);
      ASSERT_EQ(picture.size(), expected.size());
      // JPEG at quality 90 of a smooth picture: a small mean error, no large one anywhere.
      EXPECT_LT(mean_difference(picture, expected), 3.0) << path;
      EXPECT_GT(cv::PSNR(picture, expected), 32.0) << path;
    }
  }
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port()) + "/camera/127.0.0.2/stream.mjpg";
  const CommandResult probe =
      ffprobe(url, "stream=codec_name,width,height", "csv=p=0", {"-f", "mpjpeg"}, 20s);
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "mjpeg,160,120\n") << probe.err;
}

TEST_F(HubTest, SnapshotsAreTheFramesAsTheViewerConvertsThemAndCamerasJsonListsEveryCamera) {
  start({"--name", "127.0.0.3=yard"});
  EXPECT_EQ(http_get(port(), "/snapshot.png").status, 503);
  EXPECT_EQ(http_get(port(), "/stream.mjpg").status, 503);
  EXPECT_EQ(http_get(port(), "/cameras.json").body.rfind("{\"cameras\":[],", 0), 0u);
  auto camera2 = std::make_unique<FrameStreamer>(net::Endpoint{kHost2, 0}, picture2_);
  get_when_ready("/camera/127.0.0.2/snapshot.png");
  FrameStreamer camera3({kHost3, 0}, picture3_);
  const HttpResponse png3 = get_when_ready("/camera/yard/snapshot.png");
  const HttpResponse png2 = http_get(port(), "/camera/127.0.0.2/snapshot.png");
  const HttpResponse alias = http_get(port(), "/snapshot.png");
  EXPECT_EQ(png3.field("Content-Type"), "image/png");
  const cv::Mat expected2 = as_viewer_converts(picture2_),
                expected3 = as_viewer_converts(picture3_);
  EXPECT_EQ(cv::norm(decode(png2.body), expected2, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(decode(png3.body), expected3, cv::NORM_INF), 0);
  // The aliases serve the camera heard first.
  EXPECT_EQ(cv::norm(decode(alias.body), expected2, cv::NORM_INF), 0);
  const HttpResponse jpeg = http_get(port(), "/camera/yard/snapshot.jpg");
  EXPECT_EQ(jpeg.field("Content-Type"), "image/jpeg");
  EXPECT_LT(mean_difference(decode(jpeg.body), expected3), 3.0);
  EXPECT_EQ(http_get(port(), "/camera/127.0.0.3/snapshot.png").status, 404);  // named yard
  EXPECT_EQ(http_get(port(), "/camera/nobody/stream.mjpg").status, 404);

  const HttpResponse json = http_get(port(), "/cameras.json");
  EXPECT_EQ(json.field("Content-Type"), "application/json");
  const std::string& body = json.body;
  const auto first = body.find("\"id\":\"127.0.0.2\""), second = body.find("\"id\":\"yard\"");
  ASSERT_NE(first, std::string::npos) << body;
  ASSERT_NE(second, std::string::npos) << body;
  EXPECT_LT(first, second);
  EXPECT_NE(body.find("\"address\":\"127.0.0.3\",\"name\":\"yard\",\"state\":\"live\""),
            std::string::npos)
      << body;

  // Silent for 2 s: still listed, with no signal.
  camera2.reset();
  EXPECT_TRUE(eventually(
      [&] {
        return http_get(port(), "/cameras.json")
                   .body.find(
                       "\"id\":\"127.0.0.2\",\"address\":\"127.0.0.2\",\"name\":null,"
                       "\"state\":\"no signal\"") != std::string::npos;
      },
      5s));
  const std::string later = http_get(port(), "/cameras.json").body;
  EXPECT_NE(later.find("\"name\":\"yard\",\"state\":\"live\""), std::string::npos) << later;
}

// A camera as /cameras.json lists it: what it sent and what its receive socket dropped.
struct CameraCounts {
  std::uint64_t frames = 0, datagrams = 0, kernel_drops = 0;
  unsigned socket = 0;
};
std::map<std::string, CameraCounts> camera_counts(const std::string& json) {
  std::map<std::string, CameraCounts> cameras;
  const std::regex camera(
      "\\{\"id\":\"([^\"]+)\"[^{}]*?\"frames\":([0-9]+)[^{}]*?\"datagrams\":([0-9]+)[^{}]*?"
      "\"kernel_drops\":([0-9]+),\"socket\":([0-9]+)");
  for (std::sregex_iterator m(json.begin(), json.end(), camera), end; m != end; ++m)
    cameras[(*m)[1]] = {std::stoull((*m)[2]), std::stoull((*m)[3]), std::stoull((*m)[4]),
                        static_cast<unsigned>(std::stoul((*m)[5]))};
  return cameras;
}

// A receive socket as /cameras.json lists it.
struct SocketCounts {
  std::uint64_t receive_buffer = 0, cameras = 0, datagrams = 0, kernel_drops = 0;
};
std::vector<SocketCounts> socket_counts(const std::string& json) {
  std::vector<SocketCounts> sockets;
  const std::regex socket(
      "\\{\"socket\":([0-9]+),\"receive_buffer\":([0-9]+),\"cameras\":([0-9]+),\"datagrams\":("
      "[0-9]+),\"kernel_drops\":([0-9]+)\\}");
  for (std::sregex_iterator m(json.begin(), json.end(), socket), end; m != end; ++m)
    sockets.push_back(
        {std::stoull((*m)[2]), std::stoull((*m)[3]), std::stoull((*m)[4]), std::stoull((*m)[5])});
  return sockets;
}

// The hub's start-up says how many sockets share the port, what each asked for and what the
// kernel gave, before any camera has come: enough for every camera of a full table at once where
// the system allows (as root it passes net.core.rmem_max); an ordinary user below that is told
// how to raise it. The sockets it lists are the ones the kernel has on the port.
TEST_F(HubTest, TheReceiveSocketsAreSizedForAFullTableBeforeAnyCameraComes) {
  start({"--receive-threads", "3"}, {}, true);
  const std::string said = hub_->process().read_until("Ctrl+C", 5s) + hub_->process().errors();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      said, m,
      std::regex("receiving on UDP port 2015 on 3 sockets that share it, each drained by a "
                 "thread of its own; asked each for a receive buffer of ([0-9.]+) MiB \\(two "
                 "frames of each of 129 cameras, its share of the 256 the hub admits with room "
                 "for an uneven share\\), the kernel gave ([0-9.]+) MiB")))
      << said;
  // Two frames of 39 datagrams, booked at 2304 bytes each, for 86 cameras and half again.
  EXPECT_EQ(m[1], "22.1") << said;
  const double gave = std::stod(m[2]);
  const bool short_of_plan =
      said.find("frame-hub: intake: warning: receiving") != std::string::npos;
  EXPECT_EQ(short_of_plan, gave < 22.1) << said;
  if (::geteuid() == 0) {
    EXPECT_FALSE(short_of_plan) << said;
  }
  if (short_of_plan) {
    EXPECT_NE(said.find("raise net.core.rmem_max to 11591424"), std::string::npos) << said;
  }
  const auto sockets = socket_counts(http_get(port(), "/cameras.json").body);
  ASSERT_EQ(sockets.size(), 3u);
  for (const SocketCounts& socket : sockets)
    EXPECT_NEAR(static_cast<double>(socket.receive_buffer) / (1 << 20), gave, 0.05);
  const auto on_port = tool::udp_sockets_on(2015);
  ASSERT_TRUE(on_port);
  EXPECT_EQ(on_port->size(), 3u);
  // A second hub would take part of every camera's datagrams: it is refused, as a port another
  // program holds is (status 1: the system says no).
  Subprocess second({hub_path(), "--http-port", "0", "--rtsp-port", "0"}, {}, true);
  EXPECT_EQ(second.wait_exit(10s), 1);
  EXPECT_NE(second.errors().find("cannot receive on UDP port 2015: 3 other socket(s) share it"),
            std::string::npos)
      << second.errors();
}

// Holds one thread of a child process still (ptrace, which a process may do to its own child)
// until it goes: a receive thread kept off the CPU.
class HeldThread {
 public:
  explicit HeldThread(pid_t tid) : tid_(tid) {
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0 ||
        ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0)
      throw std::system_error(errno, std::generic_category(), "ptrace");
    int status = 0;
    if (::waitpid(tid_, &status, __WALL) != tid_ || !WIFSTOPPED(status))
      throw std::runtime_error("the thread did not stop");
  }
  ~HeldThread() { ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

 private:
  pid_t tid_;
};

// Whether this process may hold up its children's threads: a container's seccomp policy may
// refuse ptrace to everyone (EPERM), which says nothing of the hub.
bool may_hold_threads() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  bool may = true;
  try {
    HeldThread held(child);
  } catch (const std::system_error& e) {
    may = e.code().value() != EPERM;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return may;
}

// The thread of `pid` named `name` (/proc/PID/task/TID/comm); -1 when none is.
pid_t thread_named(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return std::stoi(task.path().filename());
  }
  return -1;
}

// A hub held to two cores (taskset, a container's cpuset) starts a worker and a receive socket
// for each of them, not one for each of the machine's cores.
TEST_F(HubTest, AHubHeldToTwoCoresStartsTwoWorkersAndTwoReceiveSockets) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 3) GTEST_SKIP() << "this machine gives the tests fewer than 3 cores";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  // The hub inherits the affinity it starts with; the test's own is given back at once.
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  start();
  ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
  int workers = 0;
  const std::string tasks = "/proc/" + std::to_string(hub_->process().pid()) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "worker") ++workers;
  }
  EXPECT_EQ(workers, 2);
  EXPECT_EQ(socket_counts(http_get(port(), "/cameras.json").body).size(), 2u);
}

// The context switches of thread `tid` of `pid` so far, voluntary and not.
long switches_of(pid_t pid, pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);)
    if (line.find("ctxt_switches:") != std::string::npos)
      total += std::stol(line.substr(line.find(':') + 1));
  return total;
}

// With no camera sending, a receive thread sleeps until a datagram or the stop comes: it does not
// wake to look at a flag on a timer. A stop request still ends the hub at once.
TEST_F(HubTest, AnIdleReceiveThreadSleepsUntilADatagramOrTheStop) {
  start({"--receive-threads", "2"});
  // The intake starts once the web server listens.
  pid_t intake = -1;
  ASSERT_TRUE(eventually(
      [&] { return (intake = thread_named(hub_->process().pid(), "intake 1")) > 0; }, 5s));
  const long before = switches_of(hub_->process().pid(), intake);
  std::this_thread::sleep_for(1500ms);
  // Looking every 100 ms, it would have woken some 15 times.
  EXPECT_LE(switches_of(hub_->process().pid(), intake) - before, 2);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(hub_->process().pid(), SIGTERM), 0);
  EXPECT_EQ(hub_->process().wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
}

// A camera nobody watches wakes the web server's thread with its first frame, for the pages'
// list, and not with each frame after; its snapshot is still its newest frame, and a client that
// comes is served its frames at once.
TEST_F(HubTest, ACameraNobodyWatchesLeavesTheWebThreadAsleepAndItsNewestFrameAtHand) {
  start();
  const pid_t hub = hub_->process().pid();
  const pid_t web = thread_named(hub, "web");
  ASSERT_GT(web, 0);
  const std::vector<Frame> moving = {frame_of(natural_picture(5)), frame_of(natural_picture(6))};
  FrameStreamer camera({kHost2, 0}, moving);
  get_when_ready("/camera/127.0.0.2/snapshot.png");
  const long before = switches_of(hub, web);
  const std::uint64_t sent_before = camera.frames_sent();
  std::this_thread::sleep_for(1500ms);
  const std::uint64_t sent = camera.frames_sent() - sent_before;
  ASSERT_GT(sent, 20u);
  // Woken per frame, it would have switched some 45 times.
  EXPECT_LE(switches_of(hub, web) - before, 5) << sent << " frames sent";
  // The newest is at hand: the snapshot is one of the two pictures, and both come in turn.
  std::set<std::size_t> seen;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    const auto png = http_get(port(), "/camera/127.0.0.2/snapshot.png");
    ASSERT_EQ(png.status, 200);
    const cv::Mat got = decode(png.body);
    for (std::size_t i = 0; i < moving.size(); ++i)
      if (cv::norm(got, as_viewer_converts(moving[i]), cv::NORM_INF) == 0) seen.insert(i);
  }
  EXPECT_EQ(seen.size(), 2u);
  // A client that comes gets its parts at once, one a frame.
  TcpClient mjpeg(port());
  ASSERT_TRUE(mjpeg.send("GET /camera/127.0.0.2/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto parts_in = [](const std::string& stream) {
    std::size_t parts = 0;
    for (std::size_t at = stream.find("--frame"); at != std::string::npos;
         at = stream.find("--frame", at + 1))
      ++parts;
    return parts;
  };
  std::string got;
  for (const auto until = std::chrono::steady_clock::now() + 3s;
       parts_in(got) < 10 && std::chrono::steady_clock::now() < until;) {
    const auto part = mjpeg.receive(200ms);
    if (!part) break;
    got += *part;
  }
  EXPECT_GE(parts_in(got), 10u);
}

// 200 cameras that start at the same moment while every receive thread is held up (a busy
// machine): the buffers sized before they came hold the first frame of all of them, so that no
// datagram is lost, and every camera has each frame. (The buffer grown as cameras appeared held
// 46 cameras' frames when they started.)
TEST_F(HubTest, TwoHundredCamerasStartingAtOnceLoseNoDatagram) {
  // As many sockets as a machine of 4 cores or more has, whatever this one's.
  start({"--receive-threads", "4"}, {}, true);
  const std::string said = hub_->process().read_until("Ctrl+C", 5s) + hub_->process().errors();
  if (said.find("frame-hub: intake: warning: receiving") != std::string::npos)
    GTEST_SKIP() << "the receive buffers this user may have hold fewer cameras: " << said;
  if (!may_hold_threads()) GTEST_SKIP() << "ptrace is refused to every process here";
  constexpr std::uint32_t kCameras = 200, kRounds = 3;
  std::vector<std::unique_ptr<LoopbackSender>> cameras;
  for (std::uint32_t i = 0; i < kCameras; ++i)
    cameras.push_back(std::make_unique<LoopbackSender>(net::Endpoint{0x7f010000 + i, 0}));
  const auto frame = slices(numbered_frame(4));
  {
    const pid_t hub = hub_->process().pid();
    std::vector<std::unique_ptr<HeldThread>> held;
    held.push_back(std::make_unique<HeldThread>(hub));  // the main thread drains socket 0
    for (int i = 1; thread_named(hub, "intake " + std::to_string(i)) > 0; ++i)
      held.push_back(
          std::make_unique<HeldThread>(thread_named(hub, "intake " + std::to_string(i))));
    for (auto& camera : cameras) camera->send_all(frame);
  }
  for (std::uint32_t round = 1; round < kRounds; ++round) {
    std::this_thread::sleep_for(100ms);
    for (auto& camera : cameras) camera->send_all(frame);
  }
  std::string json;
  EXPECT_TRUE(eventually(
      [&] {
        json = http_get(port(), "/cameras.json").body;
        const auto counts = camera_counts(json);
        return counts.size() == kCameras &&
               std::all_of(counts.begin(), counts.end(),
                           [](const auto& c) { return c.second.frames == kRounds; });
      },
      10s))
      << json;
  for (const auto& [id, camera] : camera_counts(json)) {
    EXPECT_EQ(camera.datagrams, kRounds * frame.size()) << id;
    EXPECT_EQ(camera.kernel_drops, 0u) << id;
  }
  // Each camera's datagrams all came in on its one socket: a socket took those of its cameras.
  const auto cameras_by_id = camera_counts(json);
  const auto sockets = socket_counts(json);
  std::uint64_t received = 0;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    EXPECT_EQ(sockets[i].kernel_drops, 0u) << json;
    const auto on_it = std::count_if(cameras_by_id.begin(), cameras_by_id.end(),
                                     [&](const auto& c) { return c.second.socket == i; });
    EXPECT_EQ(sockets[i].cameras, static_cast<std::uint64_t>(on_it));
    EXPECT_EQ(sockets[i].datagrams, on_it * kRounds * frame.size()) << "socket " << i;
    received += sockets[i].datagrams;
  }
  EXPECT_EQ(sockets.size(), 4u);
  EXPECT_EQ(received, kCameras * kRounds * frame.size());
  const auto on_port = tool::udp_sockets_on(2015);
  ASSERT_TRUE(on_port);
  for (const auto& socket : *on_port) EXPECT_EQ(socket.drops, 0u);
}

// The kernel drops what comes to a socket whose thread is held up and whose buffer is full: the
// cameras on that socket show those drops, the cameras on the other socket none, and each
// socket's count is the kernel's for it.
TEST_F(HubTest, KernelDropsShowForTheCamerasOfTheSocketThatDroppedThemOnly) {
  if (!may_hold_threads()) GTEST_SKIP() << "ptrace is refused to every process here";
  start({"--receive-threads", "2"});
  const auto frame = slices(numbered_frame(6));
  // Cameras until both sockets have some: the system hashes each sender to one.
  std::vector<std::unique_ptr<LoopbackSender>> cameras;
  std::map<std::string, CameraCounts> counts;
  const auto round = [&] {
    for (auto& camera : cameras) {
      camera->send_all(frame);
      std::this_thread::sleep_for(2ms);
    }
  };
  const auto on_socket = [&](unsigned socket) {
    return std::count_if(counts.begin(), counts.end(),
                         [&](const auto& c) { return c.second.socket == socket; });
  };
  for (std::uint32_t i = 0; i < 32 && (on_socket(0) < 2 || on_socket(1) < 2); ++i) {
    cameras.push_back(std::make_unique<LoopbackSender>(net::Endpoint{0x7f010000 + i, 0}));
    round();
    eventually(
        [&] {
          counts = camera_counts(http_get(port(), "/cameras.json").body);
          return counts.size() == cameras.size();
        },
        2s);
  }
  ASSERT_GE(on_socket(1), 2) << "32 senders and not two on socket 1";
  ASSERT_GE(on_socket(0), 2);
  const pid_t intake1 = thread_named(hub_->process().pid(), "intake 1");
  ASSERT_GT(intake1, 0) << "no thread named \"intake 1\"";
  const std::string on_one = "127.1.0." + std::to_string([&] {
                               for (std::size_t i = 0; i < cameras.size(); ++i)
                                 if (counts["127.1.0." + std::to_string(i)].socket == 1) return i;
                               return std::size_t{0};
                             }());
  const std::size_t flooder = std::stoul(on_one.substr(8));
  std::uint64_t dropped_by_kernel = 0;
  {
    HeldThread held(intake1);
    // Far more than socket 1's buffer holds (two frames of 192 cameras, 34.5 MB booked).
    for (int i = 0; i < 600; ++i) cameras[flooder]->send_all(frame);
    const auto on_port = tool::udp_sockets_on(2015);
    ASSERT_TRUE(on_port);
    for (const auto& socket : *on_port)
      dropped_by_kernel = std::max(dropped_by_kernel, socket.drops);
  }
  ASSERT_GT(dropped_by_kernel, 0u);
  // Once socket 1's backlog is taken, a frame from every camera: the kernel tells each socket's
  // count with the datagrams queued after the drops.
  EXPECT_TRUE(eventually(
      [&] {
        const auto on_port = tool::udp_sockets_on(2015);
        return on_port && std::all_of(on_port->begin(), on_port->end(),
                                      [](const auto& socket) { return socket.queued == 0; });
      },
      10s));
  counts = camera_counts(http_get(port(), "/cameras.json").body);
  round();
  std::string json;
  EXPECT_TRUE(eventually(
      [&] {
        json = http_get(port(), "/cameras.json").body;
        const auto now = camera_counts(json);
        return std::all_of(now.begin(), now.end(), [&](const auto& c) {
          return c.second.datagrams >= counts[c.first].datagrams + frame.size();
        });
      },
      5s))
      << json;
  const auto sockets = socket_counts(json);
  ASSERT_EQ(sockets.size(), 2u) << json;
  EXPECT_EQ(sockets[0].kernel_drops, 0u) << json;
  EXPECT_EQ(sockets[1].kernel_drops, dropped_by_kernel) << json;
  for (const auto& [id, camera] : camera_counts(json))
    EXPECT_EQ(camera.kernel_drops, camera.socket == 1 ? dropped_by_kernel : 0u)
        << id << " on socket " << camera.socket << ": " << json;
  const std::string metrics = http_get(port(), "/metrics").body;
  EXPECT_NE(metrics.find("frame_hub_socket_kernel_drops_total{socket=\"1\"} " +
                         std::to_string(dropped_by_kernel)),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("frame_hub_camera_kernel_drops_total{camera=\"" + on_one + "\"} " +
                         std::to_string(dropped_by_kernel)),
            std::string::npos)
      << metrics;
}

TEST_F(HubTest, ACameraThatRebootsOnANewSourcePortIsServedAtOnce) {
  start();
  const Frame before = frame_of(natural_picture(5)), after = frame_of(natural_picture(6));
  {
    LoopbackSender board({kHost2, 0});
    board.send_all(slices(before));
    get_when_ready("/camera/127.0.0.2/snapshot.png");
    auto half = slices(before);
    half.resize(20);
    board.send_all(half);
    // Taken before the rebooted board sends, as they would be: its new port may be on another
    // receive socket, whose thread could otherwise take the new frame before these.
    ASSERT_TRUE(eventually(
        [&] {
          return http_get(port(), "/cameras.json").body.find("\"datagrams\":59,") !=
                 std::string::npos;
        },
        5s));
  }
  // The board's new socket, on a new port, within the 2 s that would keep a sender followed.
  LoopbackSender rebooted({kHost2, 0});
  rebooted.send_all(slices(after));
  const cv::Mat expected = as_viewer_converts(after);
  // Its one frame is sent once: a hub that kept following the old port for those 2 s would drop
  // it and never show it, however long the test looked (5 s, for a loaded machine).
  EXPECT_TRUE(eventually(
      [&] {
        const auto png = http_get(port(), "/camera/127.0.0.2/snapshot.png");
        return png.status == 200 && cv::norm(decode(png.body), expected, cv::NORM_INF) == 0;
      },
      5s));
  const std::string json = http_get(port(), "/cameras.json").body;
  EXPECT_NE(json.find("\"frames\":2,\"broken\":0"), std::string::npos) << json;
  EXPECT_EQ(json.find("127.0.0.3"), std::string::npos);
}

TEST_F(HubTest, BadRequestsGetTheirStatusAndTheHubServesOn) {
  start();
  FrameStreamer camera({kHost2, 0}, picture2_);
  get_when_ready("/snapshot.png");
  expect_bad_requests_answered(port());
}

TEST_F(HubTest, AClientThatSendsItsHeadersAByteAtATimeIsClosedAndOthersAreServed) {
  start();
  const auto begin = std::chrono::steady_clock::now();
  TcpClient slow(port());
  const std::string request =
      "GET /cameras.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: yes\r\n\r\n";
  bool closed = false;
  std::string answer;
  // A byte every 400 ms: the request would take 24 s; the hub gives it 10 s.
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    slow.send(request.substr(i, 1));
    EXPECT_EQ(http_get(port(), "/cameras.json").status, 200);
    const auto got = slow.receive(400ms);
    if (!got)
      closed = true;
    else
      answer += *got;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer, "");
  // Cut for its 10 s, not before; the upper bound is only "long before the 24 s it asks for",
  // with room for a busy machine.
  EXPECT_GE(seconds, 9.5);
  EXPECT_LE(seconds, 20.0);
}

TEST_F(HubTest, WithAuthOnlyTheRightPasswordIsServed) {
  TempFolder folder("hub-auth");
  const std::string file = folder.file("auth");
  std::ofstream(file) << kAuth << "\n";
  for (const auto& args :
       {std::vector<std::string>{"--auth", kAuth}, std::vector<std::string>{"--auth-file", file}}) {
    start(args);
    expect_only_the_right_password_served(port());
  }
}

// The status line's code of what the hub answers to a WebSocket upgrade of /live: 101 when it
// upgrades (the connection then stays open, so the answer is read up to its blank line).
int upgrade_status(std::uint16_t port, const std::string& host, const std::string& origin) {
  TcpClient client(port);
  client.send("GET /live HTTP/1.1\r\nHost: " + host +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
              (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n");
  const std::string head = read_head(client, 5s);
  if (head.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(head.substr(9, 3));
}

// DNS rebinding: a page of the attacker's name that resolves to the hub reaches it with that
// name in its Host; only the hub's own names are served.
TEST_F(HubTest, OnlyTheHubsOwnHostNamesAreServed) {
  start({"--host-name", "hub.example.net", "--host-name", "cams"});
  FrameStreamer camera({kHost2, 0}, picture2_);
  get_when_ready("/snapshot.png");
  const std::string p = std::to_string(port());
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /cameras.json HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", 200},
      {"GET /cameras.json HTTP/1.1\r\nHost: localhost:" + p + "\r\n", 200},
      {"GET /cameras.json HTTP/1.1\r\nHost: [::1]:" + p + "\r\n", 200},
      {"GET /cameras.json HTTP/1.1\r\nHost: hub.example.net\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: CAMS:" + p + "\r\n", 200},
      {"GET /cameras.json HTTP/1.0\r\n", 200},
      {"GET /cameras.json HTTP/1.1\r\nHost: evil.example:" + p + "\r\n", 421},
      {"GET /snapshot.png HTTP/1.1\r\nHost: evil.example\r\n", 421},
      {"GET / HTTP/1.1\r\nHost: localhost.evil.example\r\n", 421},
      {"HEAD /stream.mjpg HTTP/1.1\r\nHost: evil.example\r\n", 421},
      {"GET /cameras.json HTTP/1.0\r\nHost: evil.example\r\n", 421},
      {"GET /cameras.json HTTP/1.1\r\n", 400},
      {"GET /cameras.json HTTP/1.1\r\nHost: \r\n", 400},
      {"GET /cameras.json HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"GET /cameras.json HTTP/1.1\r\nHost: 127.0.0.1:80x\r\n", 400},
  };
  for (const auto& c : cases) {
    const HttpResponse response = raw_request(port(), c.request + "Connection: close\r\n\r\n");
    EXPECT_EQ(response.status, c.status) << c.request;
    if (c.status == 421 && c.request.rfind("GET", 0) == 0) {
      EXPECT_NE(response.body.find("--host-name"), std::string::npos) << response.body;
    }
  }
  // Not even the WebSocket.
  EXPECT_EQ(upgrade_status(port(), "evil.example:" + p, ""), 421);
}

// Browsers open a WebSocket from any page to any address; the Origin they send says whose page
// it is.
TEST_F(HubTest, TheLiveWebSocketServesTheHubsOwnPageAndToolsButNoOtherSite) {
  start({"--host-name", "hub.example.net"});
  const std::string self = "127.0.0.1:" + std::to_string(port());
  const struct {
    std::string host;
    std::string origin;  // empty: none sent
    int status;
  } cases[] = {
      {self, "", 101},  // a tool
      {self, "http://" + self, 101},
      {"localhost:" + std::to_string(port()), "http://localhost:" + std::to_string(port()), 101},
      {"hub.example.net", "https://hub.example.net", 101},  // behind a TLS proxy
      {self, "https://hub.example.net", 101},               // one that rewrites the Host
      {self, "http://evil.example.com", 403},
      {self, "http://127.0.0.1:1", 403},  // another server on this machine
      {self, "http://localhost:" + std::to_string(port()), 403},
      {self, "null", 403},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upgrade_status(port(), c.host, c.origin), c.status) << c.origin << " to " << c.host;
}

// A request for /cameras.json with `authorization` (Basic; empty: none) from `from`, kept alive
// unless `close`: its status, its Retry-After (-1: none), the seconds until its head came, and
// whether the hub closed the connection within 300 ms after.
struct LoginAnswer {
  int status = 0;
  int retry_after = -1;
  double seconds = 0;
  bool closed = false;
};
LoginAnswer login(std::uint16_t port, const std::string& authorization, std::uint32_t from = 0,
                  bool close = true) {
  const auto begin = std::chrono::steady_clock::now();
  TcpClient client(port, 0, from);
  client.send("GET /cameras.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
              (authorization.empty() ? "" : "Authorization: Basic " + authorization + "\r\n") +
              (close ? "Connection: close\r\n" : "") + "\r\n");
  const std::string head = read_head(client, 5s);
  LoginAnswer answer;
  answer.seconds = seconds_since(begin);
  std::smatch match;
  if (std::regex_search(head, match, std::regex("^HTTP/1\\.1 ([0-9]{3})")))
    answer.status = std::stoi(match[1]);
  if (std::regex_search(head, match, std::regex("\r\nRetry-After: ([0-9]+)\r\n")))
    answer.retry_after = std::stoi(match[1]);
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (!answer.closed && std::chrono::steady_clock::now() < until)
    answer.closed = !client.receive(50ms).has_value();
  return answer;
}

// Guessing is slowed per address without any answer waiting: two wrong passwords are free, the
// third shuts the address out for 1 s, the next ones for longer; meanwhile every request with
// credentials is refused at once with 429, the right one too, and the connection closed.
TEST_F(HubTest, PastTwoWrongPasswordsAnAddressIsAnsweredAtOnceWith429UntilItsTimeComes) {
  start({"--auth", "ann:s3cret"});
  const std::string wrong = "YW5uOnMzY3JldDE=";  // ann:s3cret1
  const std::string right = "YW5uOnMzY3JldA==";  // ann:s3cret
  const struct {
    std::string authorization;
    int status;
    int retry_after;
    bool closed;  // though the client asked to keep the connection
  } steps[] = {
      {wrong, 401, -1, true},
      {wrong, 401, -1, true},
      {wrong, 401, 1, true},
      {wrong, 429, 1, true},
      {right, 429, 1, true},
      // A browser's first request is no guess: asked for the password as ever, on a connection
      // kept for its next.
      {"", 401, -1, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.authorization + " -> " + std::to_string(step.status));
    const LoginAnswer answer = login(port(), step.authorization, 0, false);
    EXPECT_EQ(answer.status, step.status);
    EXPECT_EQ(answer.retry_after, step.retry_after);
    EXPECT_EQ(answer.closed, step.closed);
    EXPECT_LT(answer.seconds, 0.5);
  }
  // Another address is not shut out.
  EXPECT_EQ(login(port(), right, kHost5).status, 200);
  // Once its time has come, the address is checked again: the right password is served (asked
  // for meanwhile, it is refused unchecked and does not put the time off).
  EXPECT_TRUE(eventually([&] { return login(port(), right).status == 200; }, 3s));
  // And started the address again.
  EXPECT_EQ(login(port(), wrong).retry_after, -1);
}

// The attack of one address that guesses as fast as it can, closing each connection at once, then
// goes on with one guess a second: it holds no slot and no descriptor, and a client with the
// password from another address is served every time, at once.
TEST_F(HubTest, AGuessingAddressHoldsNoSlotAndTheRightUserElsewhereIsAlwaysServed) {
  start({"--auth", "ann:s3cret", "--max-clients", "50"});
  constexpr std::uint32_t kGuesser = kHost5, kUser = 0x7f000006;
  const int pid = hub_->process().pid();
  const int idle_descriptors = descriptors_of(pid);
  const auto guess = [&](int i) {
    TcpClient client(port(), 0, kGuesser);
    client.send("GET /cameras.json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                std::string(i % 2 ? "YW5uOnMzY3JldDE=" : "Ym9iOnMzY3JldA==") + "\r\n\r\n");
  };
  int served = 0, tries = 0;
  double longest = 0;
  const auto user = [&] {
    const LoginAnswer answer = login(port(), "YW5uOnMzY3JldA==", kUser);
    ++tries;
    served += answer.status == 200;
    longest = std::max(longest, answer.seconds);
    EXPECT_EQ(answer.status, 200) << "try " << tries;
  };
  for (int i = 0; i < 200; ++i) {
    guess(i);
    if (i % 10 == 9) user();
  }
  for (int second = 0; second < 4; ++second) {
    guess(second);
    user();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(served, tries);
  EXPECT_LT(longest, 1.0);
  // The guessers' connections are gone from the hub too: none left half closed, no descriptor.
  EXPECT_TRUE(eventually([&] { return close_wait_connections(pid, port()) == 0; }, 1s))
      << close_wait_connections(pid, port()) << " connections in CLOSE-WAIT";
  EXPECT_TRUE(eventually([&] { return descriptors_of(pid) <= idle_descriptors + 2; }, 1s))
      << descriptors_of(pid) << " descriptors, " << idle_descriptors << " before";
  // A guess now is still refused, at once: the guessing was not let through for its speed (429
  // while the address is shut out; were its last shut-out just over, a 401 that starts the next).
  const LoginAnswer refused = login(port(), "YW5uOnMzY3JldDE=", kGuesser);
  EXPECT_TRUE(refused.status == 429 || refused.status == 401) << refused.status;
  EXPECT_TRUE(refused.closed);
  EXPECT_LT(refused.seconds, 0.5);
  EXPECT_GE(refused.retry_after, 1);
  EXPECT_LE(refused.retry_after, 8);
}

// One address that keeps connections open without giving the password (none sent, or sent a
// byte at a time) holds at most a quarter of the slots: the right user from another address is
// served, and the address itself gets 503 past its share.
TEST_F(HubTest, AnAddressHoldsAtMostItsShareOfSlotsBeforeItGivesThePassword) {
  start({"--auth", "ann:s3cret", "--max-clients", "40"});
  constexpr std::uint32_t kHolder = kHost5, kUser = 0x7f000006;
  std::vector<std::unique_ptr<TcpClient>> held;
  for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<TcpClient>(port(), 0, kHolder));
  // The hub answers those past the share at once, and closes them.
  int refused = 0;
  for (auto& client : held) {
    const auto answer = client->receive(200ms);
    refused += answer && answer->rfind("HTTP/1.1 503", 0) == 0;
  }
  EXPECT_EQ(refused, 40 - 10);
  EXPECT_EQ(login(port(), "YW5uOnMzY3JldA==", kUser).status, 200);
  // The holder's right password on a connection of its share is served, and frees its place.
  TcpClient& first = *held.front();
  first.send(
      "GET /cameras.json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YW5uOnMzY3JldA==\r\n"
      "\r\n");
  const std::string answer = first.receive(2s).value_or("");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(login(port(), "YW5uOnMzY3JldA==", kHolder).status, 200);
}

TEST_F(HubTest, PastMaxClientsTheHubRefusesWith503AndServesAgainWhenOneLeaves) {
  start({"--max-clients", "2"});
  FrameStreamer camera({kHost2, 0}, picture2_);
  get_when_ready("/snapshot.png");
  auto first = std::make_unique<TcpClient>(port());
  TcpClient second(port());
  MultipartReader reader1, reader2;
  first->send("GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  second.send("GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  read_mjpeg(*first, reader1, 1, 5s);
  read_mjpeg(second, reader2, 1, 5s);
  // One receive may carry more than a part: at least one each, both served.
  ASSERT_GE(reader1.parts_seen(), 1u);
  ASSERT_GE(reader2.parts_seen(), 1u);
  const HttpResponse refused = http_get(port(), "/cameras.json");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("--max-clients"), std::string::npos) << refused.body;
  first.reset();
  EXPECT_TRUE(eventually([&] { return http_get(port(), "/cameras.json").status == 200; }, 3s));
}

TEST_F(HubTest, ASenderOfBadDatagramsDoesNotDisturbTheCameras) {
  start();
  FrameStreamer camera({kHost2, 0}, picture2_);
  get_when_ready("/snapshot.png");
  LoopbackSender junk({kHost4, 0});
  LoopbackSender junk_from_camera({kHost2, 0});
  for (const std::size_t size : {0, 1, 401, 402, 1001, 1002, 2000, 65507}) {
    // Slices of any size, 36 in all: not enough for a frame, which 39 would be.
    const bool slice = size > 0 && size <= 1001;
    for (int i = 0; i < (slice ? 9 : 50); ++i)
      junk.send(Datagram(size, static_cast<std::uint8_t>(i)));
    // Empty and over-long ones even from the camera's own address, another port.
    if (size == 0 || size > 1001) junk_from_camera.send(Datagram(size, 0x55));
  }
  const cv::Mat expected = as_viewer_converts(picture2_);
  // The junk's sender is counted, not a camera, once the hub has taken every datagram of it.
  const std::string counted = "\"listed\":[{\"address\":\"127.0.0.4\",\"datagrams\":236,";
  std::string json;
  EXPECT_TRUE(eventually(
      [&] {
        json = http_get(port(), "/cameras.json").body;
        return json.find(counted) != std::string::npos;
      },
      5s))
      << json;
  EXPECT_EQ(json.find("\"id\":\"127.0.0.4\""), std::string::npos) << json;
  const auto png = http_get(port(), "/camera/127.0.0.2/snapshot.png");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(cv::norm(decode(png.body), expected, cv::NORM_INF), 0);
  TcpClient client(port());
  client.send("GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  MultipartReader reader;
  read_mjpeg(client, reader, 5, 5s);
  EXPECT_GE(reader.parts_seen(), 5u);
}

// How many times `text` occurs in `body`.
std::size_t occurrences(const std::string& body, const std::string& text) {
  std::size_t count = 0;
  for (auto at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++count;
  return count;
}

// One-byte datagrams from 240 addresses, as a careless network or an attacker sends them: none
// becomes a camera, each is counted, and the aliases serve the real camera that comes after.
TEST_F(HubTest, JunkFromManyAddressesMakesNoCameraAndTheAliasesServeTheRealOne) {
  start();
  for (std::uint32_t i = 0; i < 240; ++i) LoopbackSender({0x7f010000 + i, 0}).send(Datagram(1, 0));
  EXPECT_TRUE(eventually(
      [&] {
        return occurrences(http_get(port(), "/cameras.json").body,
                           "\"datagrams\":1,\"last_seen\"") == 240;
      },
      5s));
  EXPECT_EQ(http_get(port(), "/snapshot.png").status, 503);
  FrameStreamer camera({kHost2, 0}, picture2_);
  const HttpResponse png = get_when_ready("/snapshot.png");
  EXPECT_EQ(cv::norm(decode(png.body), as_viewer_converts(picture2_), cv::NORM_INF), 0);
  TcpClient client(port());
  client.send("GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  MultipartReader reader;
  EXPECT_EQ(read_mjpeg(client, reader, 2, 5s).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_GE(reader.parts_seen(), 2u);
  const std::string json = http_get(port(), "/cameras.json").body;
  EXPECT_EQ(occurrences(json, "\"state\":"), 1u) << json;
  EXPECT_NE(json.find("{\"cameras\":[{\"id\":\"127.0.0.2\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"forgotten\":0,\"forgotten_datagrams\":0"), std::string::npos) << json;
}

// A table of 256 cameras: while every one is live a newcomer is refused, counted and said on
// standard error; once they fall silent it takes the place of the camera silent the longest.
TEST_F(HubTest, AFullTableRefusesANewcomerWhileEveryCameraIsLiveThenMakesRoom) {
  start({}, {}, true);
  const auto frame = slices(numbered_frame(3));
  std::vector<std::unique_ptr<LoopbackSender>> fleet;
  for (std::uint32_t i = 0; i < 256; ++i)
    fleet.push_back(std::make_unique<LoopbackSender>(net::Endpoint{0x7f010000 + i, 0}));
  // A round of a frame from each, paced so that the hub's socket keeps up, until every one is
  // a camera: the round before the newcomer keeps every camera live.
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& sender : fleet) {
          sender->send_all(frame);
          std::this_thread::sleep_for(500us);
        }
        return occurrences(http_get(port(), "/cameras.json").body, "\"state\":\"live\"") == 256;
      },
      10s));
  // A recorder watches the camera that will make room.
  TcpClient watcher(port());
  watcher.send("GET /camera/127.1.0.0/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  MultipartReader reader;
  EXPECT_EQ(read_mjpeg(watcher, reader, 1, 5s).rfind("HTTP/1.1 200", 0), 0u);
  LoopbackSender newcomer({kHost2, 0});
  newcomer.send_all(frame);
  EXPECT_TRUE(eventually(
      [&] {
        return hub_->process().errors().find(
                   "frame-hub: intake: warning: 1 sender refused as cameras so far") !=
               std::string::npos;
      },
      3s))
      << hub_->process().errors();
  std::string json = http_get(port(), "/cameras.json").body;
  EXPECT_NE(json.find("\"evicted\":0,\"refused\":1,"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"id\":\"127.0.0.2\""), std::string::npos) << json;

  // The fleet falls silent; the newcomer sends on and gets the first camera's place.
  EXPECT_TRUE(eventually(
      [&] {
        newcomer.send_all(frame);
        return http_get(port(), "/camera/127.0.0.2/snapshot.png").status == 200;
      },
      6s));
  json = http_get(port(), "/cameras.json").body;
  EXPECT_EQ(occurrences(json, "\"state\":"), 256u);
  EXPECT_EQ(json.find("\"id\":\"127.1.0.0\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"evicted\":1,\"refused\":1,"), std::string::npos) << json;
  EXPECT_EQ(http_get(port(), "/camera/127.1.0.0/snapshot.png").status, 404);
  // Its stream ends: the camera is gone, not silent.
  bool closed = false;
  watcher.receive_all(5s, &closed);
  EXPECT_TRUE(closed);
}

// The hub's wall clock set back an hour just as a camera falls silent: the camera shows "no
// signal" within seconds, as on any other day. libfaketime steps the wall clock and leaves the
// monotonic clock alone.
TEST_F(HubTest, ACameraSilentWhileTheClockIsSetBackShowsNoSignal) {
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  ASSERT_EQ(access(faketime.c_str(), R_OK), 0) << faketime << " is missing: install libfaketime";
  TempFolder folder("hub-clock");
  const std::string offset = folder.file("offset");
  std::ofstream(offset) << "+0\n";
  // A sanitized hub must let libfaketime load before AddressSanitizer's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  start({}, {"LD_PRELOAD=" + faketime, "FAKETIME_TIMESTAMP_FILE=" + offset, "FAKETIME_NO_CACHE=1",
             "DONT_FAKE_MONOTONIC=1",
             std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") +
                 "verify_asan_link_order=0"});
  const std::string live =
      "\"id\":\"127.0.0.2\",\"address\":\"127.0.0.2\",\"name\":null,"
      "\"state\":\"live\"";
  auto camera = std::make_unique<FrameStreamer>(net::Endpoint{kHost2, 0}, picture2_);
  ASSERT_TRUE(eventually(
      [&] { return http_get(port(), "/cameras.json").body.find(live) != std::string::npos; }, 5s));
  camera.reset();
  std::ofstream(offset) << "-1h\n";
  EXPECT_TRUE(eventually(
      [&] {
        return http_get(port(), "/cameras.json").body.find("\"state\":\"no signal\"") !=
               std::string::npos;
      },
      5s))
      << http_get(port(), "/cameras.json").body;
}

// A page gets the cameras' health at once, and the frames of a camera only once it asks for them.
TEST_F(HubTest, LiveWebSocketSendsTheCamerasAndTheFramesOfTheCamerasAskedFor) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  start({"--name", "127.0.0.3=yard"});
  const Frame frame = numbered_frame(11);
  FrameStreamer camera({kHost3, 0}, frame);
  FrameStreamer other({kHost2, 0}, numbered_frame(12));
  get_when_ready("/camera/yard/snapshot.png");
  get_when_ready("/camera/127.0.0.2/snapshot.png");
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port()});
  ws.handshake("127.0.0.1", "/live");
  // Reads what comes within `span`: the texts, and the binary messages by camera.
  struct Received {
    std::vector<std::string> texts;
    std::map<std::string, std::vector<std::string>> frames;
  };
  const auto read_for = [&](std::chrono::milliseconds span) {
    Received got;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const std::string message = beast::buffers_to_string(buffer.data());
      if (ws.got_text()) {
        got.texts.push_back(message);
      } else {
        const std::size_t id = message.empty() ? 0 : static_cast<std::uint8_t>(message[0]);
        got.frames[message.substr(1, id)].push_back(message);
      }
    }
    return got;
  };
  // Nothing asked: the health only (once a second), no frame.
  const Received before = read_for(1500ms);
  ASSERT_GE(before.texts.size(), 2u);
  // What the hub offers first: this build has the encoders.
  EXPECT_EQ(before.texts[0], "{\"live\":{\"h264\":true}}");
  EXPECT_EQ(before.texts[1].rfind("{\"cameras\":[", 0), 0u) << before.texts[1];
  EXPECT_NE(before.texts[1].find("\"id\":\"yard\""), std::string::npos) << before.texts[1];
  EXPECT_TRUE(before.frames.empty());

  ws.write(boost::asio::buffer(std::string("watch yard=raw")));
  const Received asked = read_for(1s);
  ASSERT_EQ(asked.frames.count("yard"), 1u) << "no frame of the camera asked for";
  EXPECT_EQ(asked.frames.size(), 1u) << "frames of a camera not asked for";
  EXPECT_GE(asked.frames.at("yard").size(), 5u);
  const std::string& message = asked.frames.at("yard").back();
  ASSERT_EQ(message.size(), 1 + 4 + 4 + wire::FRAME_BYTES);
  const std::uint32_t number =
      static_cast<std::uint8_t>(message[5]) | static_cast<std::uint8_t>(message[6]) << 8;
  EXPECT_GE(number, 1u);
  EXPECT_EQ(Frame(message.begin() + 9, message.end()), frame);
  // The page counts as a client of the camera it shows, and of that one only.
  const std::string json = http_get(port(), "/cameras.json").body;
  EXPECT_NE(json.find("\"id\":\"yard\""), std::string::npos);
  const auto clients_of = [&json](const std::string& id) {
    const auto at = json.find("\"id\":\"" + id + "\"");
    const auto clients = json.find("\"clients\":", at);
    return json.substr(clients, json.find('}', clients) - clients + 1);
  };
  EXPECT_EQ(clients_of("yard"), "\"clients\":{\"mjpeg\":0,\"live\":1,\"rtsp\":0,\"webrtc\":0}")
      << json;
  EXPECT_EQ(clients_of("127.0.0.2"), "\"clients\":{\"mjpeg\":0,\"live\":0,\"rtsp\":0,\"webrtc\":0}")
      << json;

  // The other camera instead: the first no more, within what was on its way.
  ws.write(boost::asio::buffer(std::string("watch 127.0.0.2=raw")));
  read_for(300ms);
  const Received switched = read_for(1s);
  EXPECT_EQ(switched.frames.count("yard"), 0u);
  EXPECT_GE(switched.frames.count("127.0.0.2") ? switched.frames.at("127.0.0.2").size() : 0u, 5u);
  ws.close(websocket::close_code::normal);

  // The health is sent only while a page is open: a page opened after the last one left gets it
  // each second again.
  std::this_thread::sleep_for(1500ms);
  RawLivePage again(port());
  ASSERT_TRUE(again.read_for(2500ms)) << "the hub closed the live client";
  const auto& texts = again.live.texts;
  const auto health = std::count_if(texts.begin(), texts.end(), [](const auto& text) {
    return text.rfind("{\"cameras\":", 0) == 0;
  });
  EXPECT_GE(health, 3) << "the health at once, then once a second";
}

// Frames of many cameras that came while the server's thread was busy reach the page together,
// each camera's newest and none older: the thread takes them all in one go, at most one frame
// per camera waiting.
TEST_F(HubTest, FramesOfManyCamerasThatCameWhileTheServerWasBusyReachThePageAsEachOnesNewest) {
  if (!may_hold_threads()) GTEST_SKIP() << "ptrace is refused to every process here";
  start();
  constexpr std::uint32_t kCameras = 6;
  std::vector<std::unique_ptr<LoopbackSender>> cameras;
  hub::LiveWatch all;
  for (std::uint32_t i = 0; i < kCameras; ++i) {
    cameras.push_back(std::make_unique<LoopbackSender>(net::Endpoint{0x7f000010 + i, 0}));
    all["127.0.0." + std::to_string(16 + i)] = hub::LiveForm::kRaw;
  }
  const auto send_round = [&](std::uint8_t seed) {
    const auto frame = slices(numbered_frame(seed));
    for (auto& camera : cameras) camera->send_all(frame);
  };
  send_round(1);
  ASSERT_TRUE(eventually(
      [&] { return camera_counts(http_get(port(), "/cameras.json").body).size() == kCameras; },
      5s));
  RawLivePage page(port(), 1 << 20);
  ASSERT_TRUE(page.ask(hub::live_request(all)));
  LiveFrames& live = page.live;
  ASSERT_TRUE(page.read_for(1s)) << "the hub closed the live client";
  ASSERT_EQ(live.pictures.size(), kCameras) << "every camera shown gets its newest frame at once";

  live.pictures.clear();
  {
    HeldThread held(thread_named(hub_->process().pid(), "web"));
    for (std::uint8_t seed = 2; seed <= 4; ++seed) {
      send_round(seed);
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(page.read_for(1s)) << "the hub closed the live client";
  const Frame newest = numbered_frame(4);
  for (const auto& shown : all) {
    const auto got = live.pictures.find(shown.first);
    ASSERT_NE(got, live.pictures.end()) << "no frame of " << shown.first;
    ASSERT_EQ(got->second.size(), 1u) << shown.first << ": frames older than its newest came";
    EXPECT_EQ(got->second.front(), newest) << shown.first;
  }
}

// A camera asked for in H.264: its MP4's init at once, then a fragment per frame from a key frame
// on, which a player reads as the camera's H.264; a page that asks for raw again gets frames.
TEST_F(HubTest, LiveWebSocketSendsACameraAsH264ThatAPlayerReads) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  start({"--name", "127.0.0.3=yard"});
  FrameStreamer camera({kHost3, 0}, picture2_, 30);
  get_when_ready("/camera/yard/snapshot.png");
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port()});
  ws.handshake("127.0.0.1", "/live");
  ws.write(boost::asio::buffer(std::string("watch yard=h264")));
  const auto asked = std::chrono::steady_clock::now();
  std::string mp4;
  std::vector<int> kinds;
  std::optional<std::chrono::steady_clock::duration> first_fragment;
  while (std::chrono::steady_clock::now() - asked < 2s) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    if (ws.got_text()) continue;
    const std::string message = beast::buffers_to_string(buffer.data());
    ASSERT_GE(message.size(), 3u + 4u);
    ASSERT_EQ(message[0], '\0') << "a raw frame of a camera asked for in H.264";
    ASSERT_EQ(message.substr(2, 5), "\x04yard");
    kinds.push_back(message[1]);
    if (message[1] == 2 && !first_fragment)
      first_fragment = std::chrono::steady_clock::now() - asked;
    mp4 += message.substr(7);
  }
  ASSERT_GE(kinds.size(), 30u);
  EXPECT_EQ(kinds[0], 1) << "the init first";
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 1), 1);
  // A key frame at once, not at the encoder's next second.
  ASSERT_TRUE(first_fragment);
  EXPECT_LT(*first_fragment, 500ms);
  TempFolder folder("hub-live-h264");
  const std::string file = folder.file("live.mp4");
  std::ofstream(file, std::ios::binary) << mp4;
  const auto stream = testing_support::ffprobe(file, "stream=codec_name,width,height", "csv=p=0");
  EXPECT_EQ(stream.out, "h264,160,120\n") << stream.err;
  const auto frames = testing_support::ffprobe(file, "frame=key_frame", "csv=p=0");
  EXPECT_EQ(frames.err, "");
  EXPECT_EQ(frames.out.substr(0, 2), "1\n") << "the first frame is a key frame";
  EXPECT_GE(std::count(frames.out.begin(), frames.out.end(), '\n'),
            static_cast<long>(kinds.size()) - 2);

  // Raw again: frames, and no more pieces once those on their way are through.
  ws.write(boost::asio::buffer(std::string("watch yard=raw")));
  int raw = 0, pieces_after = 0;
  const auto switched = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - switched < 1500ms) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    if (ws.got_text()) continue;
    const bool piece = static_cast<const char*>(buffer.data().data())[0] == '\0';
    if (piece && std::chrono::steady_clock::now() - switched > 500ms) ++pieces_after;
    if (!piece) ++raw;
  }
  EXPECT_GE(raw, 20);
  EXPECT_EQ(pieces_after, 0);
  ws.close(websocket::close_code::normal);
}

// The pieces of H.264 that came while the server's thread was busy reach the page all of them, in
// order: its player needs every fragment after a key frame.
TEST_F(HubTest, APageShowingH264GetsEveryFragmentMadeWhileTheServerWasBusy) {
  if (!may_hold_threads()) GTEST_SKIP() << "ptrace is refused to every process here";
  start({"--name", "127.0.0.3=yard"});
  FrameStreamer camera({kHost3, 0}, picture2_, 30);
  get_when_ready("/camera/yard/snapshot.png");
  RawLivePage page(port(), 1 << 20);
  ASSERT_TRUE(page.ask("watch yard=h264"));
  ASSERT_TRUE(page.read_for(1s));
  {
    HeldThread held(thread_named(hub_->process().pid(), "web"));
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(page.read_for(1s));
  // Each fragment's number (its moof's mfhd), one more than the one before within a stream.
  std::vector<std::uint32_t> numbers;
  for (const std::string& piece : page.live.pieces) {
    ASSERT_EQ(piece.substr(2, 5), "\x04yard");
    if (piece[1] == 1) {
      numbers.clear();
      continue;
    }
    const auto mfhd = piece.find("mfhd", 7);
    ASSERT_NE(mfhd, std::string::npos);
    std::uint32_t number = 0;
    for (std::size_t i = mfhd + 8; i < mfhd + 12; ++i)
      number = number << 8 | static_cast<std::uint8_t>(piece[i]);
    if (!numbers.empty()) {
      EXPECT_EQ(number, numbers.back() + 1) << "a fragment missed";
    }
    numbers.push_back(number);
  }
  EXPECT_GE(numbers.size(), 45u) << "the fragments of the 2.4 s";
}

// A page that stops reading falls behind the camera's H.264: once more than kH264Backlog
// fragments wait for it, they go, and it starts again at a new init and a key frame, made at once,
// rather than be fed a queue of old frames.
TEST_F(HubTest, ALiveClientThatFallsBehindInH264StartsAgainAtAKeyFrame) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  start({"--name", "127.0.0.3=yard"});
  // A moving picture, whose fragments are too many for the kernel's buffers to hold.
  std::vector<Frame> moving;
  for (int i = 0; i < 8; ++i) moving.push_back(frame_of(natural_picture(10 + i)));
  FrameStreamer camera({kHost3, 0}, moving, 30);
  get_when_ready("/camera/yard/snapshot.png");
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  // A small window, as a slow link's, so that what the hub sends waits in the hub.
  ws.next_layer().open(boost::asio::ip::tcp::v4());
  ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port()});
  ws.handshake("127.0.0.1", "/live");
  ws.write(boost::asio::buffer(std::string("watch yard=h264")));
  // The pieces that come within `span`: their kinds (1 init, 2 fragment).
  const auto read_for = [&](std::chrono::milliseconds span) {
    std::vector<int> kinds;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      if (!ws.got_text()) kinds.push_back(static_cast<const char*>(buffer.data().data())[1]);
    }
    return kinds;
  };
  const std::vector<int> before = read_for(1s);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(std::count(before.begin(), before.end(), 1), 1);
  // Behind by 4 s: 120 frames, more than the hub keeps for a page.
  std::this_thread::sleep_for(4s);
  const std::vector<int> after = read_for(2s);
  // What was on its way, then the stream again from its init.
  const auto init = std::find(after.begin(), after.end(), 1);
  ASSERT_NE(init, after.end()) << "the page was fed the old frames: " << after.size() << " pieces";
  EXPECT_LT(init - after.begin(), static_cast<long>(hub::LiveClient::kH264Backlog));
  // And on from there at the camera's rate: 30 frames a second.
  EXPECT_GE(after.end() - init, 40);
  ws.close(websocket::close_code::normal);
}

// Anything but a page's request ends the client: it is closed, while other pages go on.
TEST_F(HubTest, ALiveClientThatSendsAnythingButARequestIsClosed) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  start({"--name", "127.0.0.3=yard"});
  FrameStreamer camera({kHost3, 0}, numbered_frame(11));
  get_when_ready("/camera/yard/snapshot.png");
  boost::asio::io_context io;
  const auto open = [&] {
    auto ws = std::make_unique<websocket::stream<boost::asio::ip::tcp::socket>>(io);
    ws->next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port()});
    ws->handshake("127.0.0.1", "/live");
    return ws;
  };
  // Whether the hub closed `ws` within 3 s, reading what it sends meanwhile (its health each
  // second, so no read waits long).
  const auto closed_by_hub = [](websocket::stream<boost::asio::ip::tcp::socket>& ws) {
    const timeval wait{3, 0};
    setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      beast::flat_buffer buffer;
      boost::system::error_code error;
      ws.read(buffer, error);
      if (error) return error != boost::asio::error::would_block;
    }
    return false;
  };
  const auto good = open();
  good->write(boost::asio::buffer(std::string("watch yard=raw")));
  struct Case {
    const char* what;
    std::string message;
    bool binary;
  };
  const std::vector<Case> cases{
      {"garbage", "\x01\xff garbage", false},
      {"a camera the hub does not know", "watch nowhere=raw", false},
      {"a binary message", "watch yard=raw", true},
      {"JSON", "{\"watch\":[\"yard\"]}", false},
      {"a message too long", "watch yard=raw" + std::string(20000, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bad = open();
    bad->binary(c.binary);
    bad->write(boost::asio::buffer(c.message));
    EXPECT_TRUE(closed_by_hub(*bad));
  }
  // Too many requests, each of them good.
  {
    SCOPED_TRACE("too many requests");
    const auto hasty = open();
    for (int i = 0; i < 60; ++i) {
      boost::system::error_code error;
      hasty->write(boost::asio::buffer(std::string(i % 2 ? "watch yard=raw" : "watch")), error);
      if (error) break;
    }
    EXPECT_TRUE(closed_by_hub(*hasty));
  }
  // The good page still gets its frames.
  bool framed = false;
  for (int i = 0; i < 20 && !framed; ++i) {
    beast::flat_buffer buffer;
    good->read(buffer);
    framed = !good->got_text();
  }
  EXPECT_TRUE(framed);
}

TEST_F(HubTest, ACaptureFileIsServedWithItsTiming) {
  TempFolder folder("hub-read");
  const std::string file = folder.file("two-cameras.pcap");
  const Frame first = frame_of(natural_picture(7)), second = frame_of(natural_picture(8));
  {
    capture::CaptureWriter writer(file);
    const capture::Time start = std::chrono::system_clock::now() - std::chrono::hours(1);
    auto write_frame = [&](const Frame& frame, std::uint32_t from, std::uint16_t to_port,
                           capture::Time at) {
      for (const auto& bytes : slices(frame)) {
        capture::Datagram d;
        d.time = at;
        d.from = {from, 40000};
        d.to = {net::kLoopbackAddress, to_port};
        d.length = d.kept = bytes.size();
        d.data = bytes.data();
        writer.write(d);
        at += 1ms;
      }
    };
    write_frame(first, kHost2, wire::RECEIVE_PORT, start);
    // Another port's datagrams in the file are not the cameras'.
    write_frame(second, kHost4, 9999, start + 500ms);
    write_frame(second, kHost3, wire::RECEIVE_PORT, start + 1500ms);
    // The capturing host's clock set forward a day: a jump, not a day's silence to sit out.
    write_frame(first, kHost5, wire::RECEIVE_PORT, start + 24h + 1500ms);
    writer.close();
  }
  start({"--read", file});
  const auto begin = std::chrono::steady_clock::now();
  get_when_ready("/camera/127.0.0.2/snapshot.png");
  const auto first_seen = std::chrono::steady_clock::now() - begin;
  const HttpResponse png = get_when_ready("/camera/127.0.0.3/snapshot.png");
  const auto second_seen = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(cv::norm(decode(png.body), as_viewer_converts(second), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(decode(http_get(port(), "/snapshot.png").body), as_viewer_converts(first),
                     cv::NORM_INF),
            0);
  // 1.5 s apart in the file: as far apart when served, within the polling's and a busy
  // machine's slack (served at once would be ~0 s, a day's wait 86400 s).
  const double apart = std::chrono::duration<double>(second_seen - first_seen).count();
  EXPECT_GT(apart, 1.0);
  EXPECT_LT(apart, 5.0);
  EXPECT_EQ(http_get(port(), "/cameras.json").body.find("127.0.0.4"), std::string::npos);
  get_when_ready("/camera/127.0.0.5/snapshot.png");
  const auto third_seen = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(std::chrono::duration<double>(third_seen - second_seen).count(), 8.0);
  EXPECT_NE(hub_->process().read_until("has ended", 3s).find("has ended"), std::string::npos);
}

// A streaming client is cut when it takes no byte for 5 s, and only then: a reader that takes
// bytes all along, however slowly, is served on, a part taking it longer than 5 s.
TEST_F(HubTest, ASteadySlowReaderIsServedOnAndAReaderThatStopsIsCutAfterAboutFiveSeconds) {
  // Both slots taken by the two readers: a third client is refused until one of them is cut.
  start({"--scale", "8", "--max-clients", "2"});
  FrameStreamer camera({kHost2, 0}, picture2_, 10);
  const std::size_t part = get_when_ready("/snapshot.jpg").body.size();
  ASSERT_GT(part, 30000u) << "a scale-8 part should be tens of kB";
  TcpClient slow(port(), 4096), stalled(port(), 4096);
  ASSERT_TRUE(slow.send(kMjpegRequest));
  ASSERT_TRUE(stalled.send(kMjpegRequest));
  const auto begin = std::chrono::steady_clock::now();
  // A part takes the slow reader 7 s: a deadline on a whole part, rather than on a byte, cuts it.
  const std::size_t every_100ms = part / 70;
  MjpegStream stream;
  bool slow_open = true;
  double stalled_cut = 0;
  while (seconds_since(begin) < 9 && slow_open) {
    const auto due = std::chrono::steady_clock::now() + 100ms;
    slow_open = stream.read(slow, 100ms, every_100ms);
    if (stalled_cut == 0 && http_get(port(), "/cameras.json").status == 200)
      stalled_cut = seconds_since(begin);
    std::this_thread::sleep_until(due);
  }
  // Read at full speed now: a reader that was cut meets the end of what the hub had written it
  // before the cut; one that was served on gets the stream, faster.
  const std::size_t parts_when_slow = stream.parts.parts_seen();
  for (const auto fast = std::chrono::steady_clock::now();
       slow_open && std::chrono::steady_clock::now() - fast < 2s;)
    slow_open = stream.read(slow, 100ms);
  EXPECT_TRUE(slow_open) << "the slow reader was cut";
  EXPECT_GT(stream.parts.parts_seen(), parts_when_slow);
  EXPECT_TRUE(stream.past_head);
  EXPECT_GE(stream.parts.parts_seen(), 1u);
  EXPECT_TRUE(stream.parts.well_formed());
  // The stalled reader gave its slot back: cut, after its 5 s without taking a byte.
  if (stalled_cut == 0)
    EXPECT_TRUE(eventually([&] { return http_get(port(), "/cameras.json").status == 200; }, 6s))
        << "the reader that stopped was not cut";
  else
    EXPECT_GE(stalled_cut, 4.0) << "cut before it had stalled for 5 s";
}

// The same rule for an ordinary answer: a --scale 8 PNG read slowly but steadily for longer than
// 5 s comes whole; a reader that stops taking it is cut 5 s later.
TEST_F(HubTest, ASteadySlowReaderGetsAWholeLargeSnapshotAndAReaderThatStopsIsCut) {
  start({"--scale", "8", "--max-clients", "2"});
  FrameStreamer camera({kHost2, 0}, picture2_, 10);
  const std::size_t size = get_when_ready("/camera/127.0.0.2/snapshot.png").body.size();
  ASSERT_GT(size, 100000u) << "a scale-8 PNG should be hundreds of kB";
  const std::string request =
      "GET /camera/127.0.0.2/snapshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  TcpClient slow(port(), 4096), stalled(port(), 4096);
  ASSERT_TRUE(slow.send(request));
  ASSERT_TRUE(stalled.send(request));
  // The whole answer takes the slow reader about 7 s: a deadline on the whole write cuts it.
  const std::size_t every_100ms = size / 70;
  std::string answer;
  double stalled_cut = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (bool open = true; open && seconds_since(begin) < 20;) {
    const auto due = std::chrono::steady_clock::now() + 100ms;
    const auto bytes = slow.receive(100ms, every_100ms);
    open = bytes.has_value();
    if (open) answer += *bytes;
    if (stalled_cut == 0 && http_get(port(), "/cameras.json").status == 200)
      stalled_cut = seconds_since(begin);
    std::this_thread::sleep_until(due);
  }
  EXPECT_GT(seconds_since(begin), 5.5) << "the answer was not slow to read: the test shows nothing";
  const auto end_of_head = answer.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.size() - end_of_head - 4, size) << "the slow reader was cut";
  // The reader that stopped gave its slot back, cut after its 5 s without taking a byte.
  ASSERT_GT(stalled_cut, 0) << "the reader that stopped was not cut";
  EXPECT_GE(stalled_cut, 4.0) << "cut before it had stalled for 5 s";
  bool closed = false;
  EXPECT_LT(stalled.receive_all(3s, &closed).size(), size);
  EXPECT_TRUE(closed);
}

// "The newest frame only": a live client that stops reading for a while gets, once it reads
// again, at most the frames already on their way and then the newest, not a queue of old ones.
TEST_F(HubTest, ALiveClientThatFallsBehindSkipsToTheNewestFrame) {
  start();
  FrameStreamer camera({kHost2, 0}, picture2_, 30);
  get_when_ready("/snapshot.png");
  RawLivePage page(port(), 4096);
  ASSERT_TRUE(page.ask("watch 127.0.0.2=raw"));
  const LiveFrames& live = page.live;
  const auto read_for = [&page](std::chrono::milliseconds span) {
    ASSERT_TRUE(page.read_for(span)) << "the hub closed the live client";
  };
  read_for(1s);
  ASSERT_FALSE(live.numbers.empty());
  // Behind by 2 s: 60 frames.
  std::this_thread::sleep_for(2s);
  const std::size_t before_pause = live.numbers.size();
  read_for(1s);
  ASSERT_GE(live.numbers.size(), before_pause + 3);
  // What was on its way when the client stopped (a message or two), then the newest frame: a
  // jump of most of the 60 frames it missed within the first three messages after the pause.
  std::uint32_t largest_step = 0;
  for (std::size_t i = before_pause; i < before_pause + 3; ++i)
    largest_step = std::max(largest_step, live.numbers[i] - live.numbers[i - 1]);
  EXPECT_GE(largest_step, 30u) << "frames after the pause, from " << live.numbers[before_pause - 1]
                               << ": " << live.numbers[before_pause] << " "
                               << live.numbers[before_pause + 1] << " "
                               << live.numbers[before_pause + 2];
}

// A silent camera's MJPEG clients get its last part again every 5 s: a recorder keeps its
// connection, and a client that vanished is found and cut.
TEST_F(HubTest, WhileACameraIsSilentItsMjpegClientsGetThePartAgainAndAVanishedOneIsCut) {
  start({"--scale", "8", "--max-clients", "2"});
  MjpegStream recorded, vanished;
  auto camera = std::make_unique<FrameStreamer>(net::Endpoint{kHost2, 0}, picture2_, 10);
  get_when_ready("/snapshot.png");
  // The two clients take both slots.
  TcpClient recorder(port()), vanishing(port(), 4096);
  {
    ASSERT_TRUE(recorder.send(kMjpegRequest));
    ASSERT_TRUE(vanishing.send(kMjpegRequest));
    ASSERT_TRUE(eventually(
        [&] {
          recorded.read(recorder, 10ms);
          vanished.read(vanishing, 10ms);
          return recorded.parts.parts_seen() >= 2 && vanished.parts.parts_seen() >= 2;
        },
        10s));
  }
  camera.reset();
  const auto silent = std::chrono::steady_clock::now();
  // What was on its way arrives within a moment; the vanishing client takes it, then nothing.
  while (seconds_since(silent) < 1.5) {
    const auto bytes = vanishing.receive(100ms);
    ASSERT_TRUE(bytes) << "the vanishing client was closed";
    vanished.feed(*bytes);
    ASSERT_TRUE(recorded.read(recorder, 10ms)) << "the recorder was closed";
  }
  const std::size_t parts = recorded.parts.parts_seen();
  double again = 0, cut = 0;
  while (seconds_since(silent) < 20 && (again == 0 || cut == 0)) {
    if (!recorded.read(recorder, 250ms)) break;
    if (again == 0 && recorded.parts.parts_seen() > parts) again = seconds_since(silent);
    if (cut == 0 && http_get(port(), "/cameras.json").status == 200) cut = seconds_since(silent);
  }
  EXPECT_GT(again, 3.0) << "the part again, after about 5 s of silence";
  EXPECT_LT(again, 9.0);
  EXPECT_TRUE(recorded.parts.well_formed());
  // A part again (5 s), then 5 s in which it takes no byte of it.
  EXPECT_GT(cut, 8.0) << "the vanished client was cut too early, or never";
  EXPECT_LT(cut, 16.0) << "the vanished client kept its slot";
}

}  // namespace
