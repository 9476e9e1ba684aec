// hub-page-latency CHROMIUM HTTP_PORT FORM CHANGES: from a frame's last datagram to its picture in
// frame-hub's page in headless Chromium, raw (FORM "raw": the pixels put on the card's canvas) or
// in H.264 ("h264": the frame presented by the card's <video>, as requestVideoFrameCallback says).
//
// The camera is this program, on 127.0.0.2 to the hub's port at 30 fps: a flat colour that turns
// from red to blue or back every half second, CHANGES times. Per change, the time from just after
// the last datagram of the first frame of the new colour to the moment the page first shows that
// colour, both on the system's clock (the page's performance.timeOrigin + performance.now()).
// Prints the median, the 90th percentile and the extremes, and changes the page never showed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/browser.h"
#include "wire/frame_packer.h"
#include "wire/wire_format.h"

namespace {

using namespace std::chrono_literals;

constexpr net::Endpoint kCamera{0x7f000002, 0};  // 127.0.0.2
constexpr net::Endpoint kPort{net::kLoopbackAddress, wire::RECEIVE_PORT};
constexpr auto kPeriod = std::chrono::microseconds(33333);
constexpr int kFramesPerColour = 15;

std::vector<std::uint8_t> flat(std::uint16_t word) {
  std::vector<std::uint8_t> frame(wire::FRAME_BYTES);
  for (std::size_t i = 0; i < frame.size(); i += 2) {
    frame[i] = static_cast<std::uint8_t>(word & 0xff);
    frame[i + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  return frame;
}

// Milliseconds on the system's clock, as the page's timeOrigin + now() counts them.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends `frame`; the time just after its last datagram.
double send(net::UdpSocket& camera, const wire::PackedFrame& frame) {
  for (int i = 0; i < wire::SLICE_COUNT; ++i)
    bench::check(camera.send_to(frame.data(i), frame.length(i), kPort));
  return wall_ms();
}

// What the page notes: each change of the colour it shows, "red" or "blue", and when.
const char* const kWatch = R"JS((() => {
  window.seen = [];
  const probe = document.createElement('canvas');
  probe.width = probe.height = 1;
  const g = probe.getContext('2d', { willReadFrequently: true });
  let last = null;
  const note = (red, blue) => {
    const colour = red > blue ? 'red' : 'blue';
    if (colour !== last) { last = colour; window.seen.push([colour, performance.timeOrigin + performance.now()]); }
  };
  const put = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (image, x, y) {
    put.call(this, image, x, y);
    if (FORM === 'raw' && this.canvas.width === 160) note(image.data[0], image.data[2]);
  };
  const video = () => document.querySelector('.screen video');
  const each = () => {
    const v = video();
    if (!v) return setTimeout(each, 50);
    v.requestVideoFrameCallback(function frame() {
      g.drawImage(v, 0, 0, 1, 1);
      const d = g.getImageData(0, 0, 1, 1).data;
      note(d[0], d[2]);
      v.requestVideoFrameCallback(frame);
    });
  };
  if (FORM === 'h264') each();
  return true;
})())JS";

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CHROMIUM HTTP_PORT raw|h264 CHANGES\n", argv[0]);
    return 2;
  }
  const std::string port = argv[2], form = argv[3];
  const int changes = std::atoi(argv[4]);
  if ((form != "raw" && form != "h264") || changes <= 0) return 2;
  net::UdpSocket camera;
  bench::check(camera.open());
  bench::check(camera.bind(kCamera));
  wire::PackedFrame red, blue;
  red.pack(flat(0xf800).data(), {});
  blue.pack(flat(0x001f).data(), {});

  // The camera runs on its own thread at 30 fps; the page is set up meanwhile.
  std::vector<double> sent;  // when each change's first frame went, from the first change on
  std::atomic<bool> measuring{false}, done{false};
  std::thread sender([&] {
    auto next = std::chrono::steady_clock::now();
    bool is_red = true;
    for (long frame = 0; !done; ++frame) {
      const bool change = measuring && frame % kFramesPerColour == 0;
      if (change) is_red = !is_red;
      const double at = send(camera, is_red ? red : blue);
      if (change) sent.push_back(at);
      if (static_cast<int>(sent.size()) > changes) done = true;
      next += kPeriod;
      std::this_thread::sleep_until(next);
    }
  });

  testing_support::Browser page(argv[1], "/tmp/hub-page-latency-profile");
  page.open("http://127.0.0.1:" + port + "/");
  const std::string choice = "document.querySelector('select.form-choice')";
  if (!page.wait_for(choice, 20s)) bench::die("the page shows no camera");
  page.evaluate("(() => { const s = " + choice + "; s.value = '" + form +
                "'; s.dispatchEvent(new Event('change')); return true; })()");
  if (form == "h264" && !page.wait_for("document.querySelector('.screen video') && "
                                       "document.querySelector('.screen video').currentTime > 0.5",
                                       20s))
    bench::die("the page plays no H.264");
  std::string watch = kWatch;
  watch.replace(watch.find("FORM === 'raw'"), 4, "'" + form + "'");
  watch.replace(watch.find("FORM === 'h264'"), 4, "'" + form + "'");
  page.evaluate(watch);
  std::this_thread::sleep_for(1s);
  measuring = true;
  sender.join();
  std::this_thread::sleep_for(1s);

  // The page's notes: [["red",ms],["blue",ms],...].
  std::string notes = page.evaluate("window.seen");
  std::vector<std::pair<std::string, double>> seen;
  for (std::size_t at = notes.find("[\""); at != std::string::npos;
       at = notes.find("[\"", at + 1)) {
    const std::size_t comma = notes.find("\",", at);
    seen.emplace_back(notes.substr(at + 2, comma - at - 2), std::atof(notes.c_str() + comma + 2));
  }
  // The colour of change k: the first is blue (the camera starts red).
  std::vector<double> latencies;
  int missed = 0;
  for (std::size_t k = 0; k + 1 < sent.size(); ++k) {
    const std::string colour = k % 2 == 0 ? "blue" : "red";
    const auto shown = std::find_if(seen.begin(), seen.end(), [&](const auto& s) {
      return s.first == colour && s.second >= sent[k] && s.second < sent[k + 1];
    });
    if (shown == seen.end())
      ++missed;
    else
      latencies.push_back(shown->second - sent[k]);
  }
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) {
    std::printf("%s: no change seen of %zu\n", form.c_str(), sent.size() - 1);
    return 1;
  }
  std::printf(
      "%s: last datagram to picture, %zu changes: median %.1f ms, 90%% %.1f ms, %.1f-%.1f ms, "
      "%d not seen\n",
      form.c_str(), latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.9),
      latencies.front(), latencies.back(), missed);
  return 0;
}
