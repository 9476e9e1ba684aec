// Many clients at once on the real frame-hub: 100 MJPEG readers, and an MJPEG client and a live
// page's WebSocket that stop reading, on one camera at 30 fps; and a flood of connections far past
// --max-clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <regex>

#include "support/hub_client.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

std::uint64_t frames_of_first_camera(std::uint16_t port) {
  const std::string json = http_get(port, "/cameras.json").body;
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"frames\":([0-9]+)"))) return 0;
  return std::stoull(match[1]);
}

TEST(HubLoad, HundredReadersGetTheFramesStalledClientsAreCutAndMemoryStaysFlat) {
  constexpr int kReaders = 100;
  constexpr auto kRun = 20s;
  HubProcess hub(FRAME_HUB_PATH, {});
  const std::uint16_t port = hub.http_port();
  FrameStreamer camera({0x7f000002, 0}, numbered_frame(3), 30);
  ASSERT_TRUE(eventually([&] { return http_get(port, "/snapshot.png").status == 200; }, 5s));
  // The hub at work before any stream: what the clients add is measured from here.
  std::this_thread::sleep_for(1s);
  const long memory_without_clients = hub.resident_kb();

  std::vector<std::unique_ptr<TcpClient>> readers;
  std::vector<MultipartReader> streams(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<TcpClient>(port));
    ASSERT_TRUE(readers.back()->send("GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    fcntl(readers.back()->fd(), F_SETFL, O_NONBLOCK);
  }
  // Asks for a small buffer, as a client on a slow link has, so that the hub's writes stall
  // within the run rather than after megabytes.
  TcpClient stalled(port, 4096);
  ASSERT_TRUE(stalled.send("GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  TcpClient stalled_live(port, 4096);
  ASSERT_TRUE(stalled_live.send(
      "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  read_head(stalled_live, 5s);
  ASSERT_TRUE(stalled_live.send(websocket_text("watch 127.0.0.2=raw")));

  std::vector<pollfd> fds(kReaders);
  std::vector<bool> past_head(kReaders, false);
  std::vector<std::string> heads(kReaders);
  std::vector<std::size_t> parts_at_start(kReaders, 0);
  std::vector<char> buffer(1 << 16);
  auto read_for = [&](std::chrono::steady_clock::duration span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < kReaders; ++i) fds[i] = {readers[i]->fd(), POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (int i = 0; i < kReaders; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        std::string bytes(buffer.data(), static_cast<std::size_t>(n));
        if (!past_head[i]) {
          heads[i] += bytes;
          const auto end_of_head = heads[i].find("\r\n\r\n");
          if (end_of_head == std::string::npos) continue;
          past_head[i] = true;
          bytes = heads[i].substr(end_of_head + 4);
        }
        streams[i].feed(bytes);
        streams[i].take();
      }
    }
  };
  // Warm-up: every client has its stream, the hub's memory has grown to its working size.
  read_for(3s);
  const long memory_before = hub.resident_kb();
  const std::uint64_t frames_before = frames_of_first_camera(port);
  for (int i = 0; i < kReaders; ++i) parts_at_start[i] = streams[i].parts_seen();
  read_for(kRun);
  const std::uint64_t frames = frames_of_first_camera(port) - frames_before;
  const long memory_after = hub.resident_kb();

  EXPECT_GE(frames, 540u) << "the hub completed too few frames for the test to mean anything";
  std::size_t fewest = frames;
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_TRUE(past_head[i]) << "reader " << i;
    EXPECT_TRUE(streams[i].well_formed()) << "reader " << i;
    fewest = std::min(fewest, streams[i].parts_seen() - parts_at_start[i]);
  }
#ifndef FRAME_VIEWER_SANITIZED
  // A sanitized hub is several times slower: it skips frames, as any slow hub must, rather
  // than keep up.
  EXPECT_GE(static_cast<double>(fewest), 0.95 * static_cast<double>(frames))
      << "fewest parts a reader got of " << frames << " frames";
#endif
  std::printf(
      "frames %llu, fewest parts a reader got %zu, resident memory %ld kB without clients, "
      "%ld -> %ld kB with them\n",
      static_cast<unsigned long long>(frames), fewest, memory_without_clients, memory_before,
      memory_after);

  // The stalled client was cut: what is still buffered for it ends in a close.
  bool closed = false;
  stalled.receive_all(5s, &closed);
  EXPECT_TRUE(closed);
  // The live page's WebSocket that stopped reading was cut too.
  stalled_live.receive_all(5s, &closed);
  EXPECT_TRUE(closed);
#ifndef FRAME_VIEWER_SANITIZED
  // Flat: a frame or a part kept per client or per frame would be tens of megabytes, over the run
  // and counting from before the clients came (a reader costs the hub about 13 kB; the benchmark
  // measures it).
  EXPECT_LT(memory_after - memory_before, 8 * 1024) << memory_before << " -> " << memory_after;
  EXPECT_LT(memory_after - memory_without_clients, 8 * 1024)
      << memory_without_clients << " -> " << memory_after;
#endif
}

// A flood far past --max-clients: each refused connection gets its 503 and is closed at once, so
// the hub's descriptors stay within --max-clients and a few of its own, and it serves on after.
TEST(HubLoad, AFloodOfConnectionsPastMaxClientsHoldsNoMoreDescriptorsThanItsClients) {
  constexpr int kMaxClients = 40;
  // A descriptor per connection here too.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  const int connections =
      static_cast<int>(std::min<rlim_t>(1500, limit.rlim_cur > 200 ? limit.rlim_cur - 100 : 0));
  ASSERT_GE(connections, 500) << "the open-file limit (ulimit -Hn) is too low for a flood";
  HubProcess hub(FRAME_HUB_PATH, {"--max-clients", std::to_string(kMaxClients)});
  const pid_t pid = hub.process().pid();
  const int idle = descriptors_of(pid);

  std::vector<std::unique_ptr<TcpClient>> flood;
  int most = idle;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < connections && std::chrono::steady_clock::now() - begin < 20s; ++i) {
    flood.push_back(std::make_unique<TcpClient>(hub.http_port()));
    // Half of them ask for something; the others only connect.
    if (i % 2 == 0) flood.back()->send("GET /cameras.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (i % 25 == 0) most = std::max(most, descriptors_of(pid));
  }
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    most = std::max(most, descriptors_of(pid));
  }
  EXPECT_EQ(static_cast<int>(flood.size()), connections) << "the flood took over 20 s";
  // The flood still holds every connection open; the hub holds its clients' and a few more.
  EXPECT_LE(most, idle + kMaxClients + 4) << "idle " << idle << ", during the flood " << most;
  // A refused connection has its answer and is closed, while its client keeps it open.
  for (const std::size_t i : {flood.size() - 2, flood.size() - 1}) {
    bool closed = false;
    const std::string answer = flood[i]->receive_all(1s, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_TRUE(closed) << "connection " << i;
  }
  flood.clear();
  EXPECT_TRUE(
      eventually([&] { return http_get(hub.http_port(), "/cameras.json").status == 200; }, 5s));
}

}  // namespace
