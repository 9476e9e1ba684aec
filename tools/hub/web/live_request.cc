#include "hub/web/live_request.h"

#include <algorithm>

#include "hub/base/camera_name.h"

namespace hub {
namespace {

constexpr std::string_view kWatch = "watch";

std::optional<LiveForm> form_named(std::string_view name, bool h264) {
  if (name == "raw") return LiveForm::kRaw;
  if (name == "h264" && h264) return LiveForm::kH264;
  return std::nullopt;
}

}  // namespace

std::optional<LiveWatch> parse_live_request(std::string_view message,
                                            const std::function<bool(const std::string&)>& known,
                                            bool h264) {
  if (message.size() > kLiveRequestMax || message.substr(0, kWatch.size()) != kWatch)
    return std::nullopt;
  LiveWatch watch;
  std::string_view rest = message.substr(kWatch.size());
  while (!rest.empty()) {
    // Exactly one space before each camera, none at the end.
    if (rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const std::string_view item = rest.substr(0, rest.find(' '));
    rest.remove_prefix(item.size());
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string id(item.substr(0, equals));
    const std::optional<LiveForm> form = form_named(item.substr(equals + 1), h264);
    if (!form || !valid_camera_name(id) || !known(id)) return std::nullopt;
    if (!watch.emplace(id, *form).second) return std::nullopt;
  }
  return watch;
}

std::string live_request(const LiveWatch& watch) {
  std::string message(kWatch);
  for (const auto& [id, form] : watch)
    message += " " + id + (form == LiveForm::kRaw ? "=raw" : "=h264");
  return message;
}

bool LiveRequestBudget::spend(std::chrono::steady_clock::time_point now) {
  // The budget as the time at which it is full again: each message moves that time on by
  // kRefill, and a message that would move it past kBurst refills from now is refused.
  const auto full = std::max(full_at_.value_or(now), now);
  const auto after = full + kRefill;
  if (after - now > kBurst * kRefill) return false;
  full_at_ = after;
  return true;
}

}  // namespace hub
