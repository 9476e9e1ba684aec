// What a live page asks of the hub over /live: which cameras it shows now and in which form. The
// page sends the whole of it again whenever it changes (a card scrolled into or out of view, the
// tab hidden or shown, a card's form switched), as one text message:
//
//   "watch" then, for each camera shown, " ID=FORM" (FORM "raw" or "h264"), each ID once
//
// "watch" alone shows nothing. The page sends few of these and the hub checks each one strictly:
// anything else (binary, too long, a camera the hub does not know, too many too fast) closes the
// client. Pure: the client's time and the cameras known are given.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

enum class LiveForm {
  kRaw,   // each frame's RGB565 words as the camera sent them (EncodedFrame::Form::kLive)
  kH264,  // the camera's H.264 as fragmented MP4 (live_h264.h)
};

// Camera id -> the form the page shows it in.
using LiveWatch = std::map<std::string, LiveForm>;

// The longest message a page may send: every camera the hub can hold (256) with the longest id
// and form, and room to spare.
constexpr std::size_t kLiveRequestMax = 16 * 1024;

// `message` as a LiveWatch; none when it is not one, names a camera for which `known` is false,
// names one twice, or asks for H.264 where `h264` is false (a build without the encoders).
std::optional<LiveWatch> parse_live_request(std::string_view message,
                                            const std::function<bool(const std::string&)>& known,
                                            bool h264);

// "watch ID=FORM ...": what a page sends for `watch` (its tests and the benchmarks' clients).
std::string live_request(const LiveWatch& watch);

// How many messages a client may send: kBurst at once, then one every kRefill. A page sends one
// as its view changes (scrolling it sends at most a few a second), so a client past this is not
// a page.
class LiveRequestBudget {
 public:
  static constexpr int kBurst = 20;
  static constexpr std::chrono::milliseconds kRefill{250};

  // Whether a message that comes at `now` is within the budget; spends it.
  bool spend(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> full_at_;  // when it is full again
};

}  // namespace hub
