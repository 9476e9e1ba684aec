/*
 * Sends the start and end of motion events to the configured URLs, as JSON or as alerts with a
 * picture. The public calls only post work to io_, whose one thread alone touches the queues,
 * timers and alert times, so these need no lock. An end is held in ending_ until clip_kept() names
 * the same event or kClipWait passes, and then goes through send_event() like a start. Each
 * receiver has its own queue, which post_next() empties one request at a time.
 */
#include "hub/notify/event_hooks.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cmath>
#include <cstdio>

#include "common/json_text.h"
#include "hub/base/iso_time.h"
#include "hub/base/log.h"
#include "hub/base/picture_codec.h"
#include "hub/notify/http_post.h"

namespace hub {
namespace {

// Clips kept before their event's end reached the hooks, remembered for a moment.
constexpr std::size_t kClipsRemembered = 64;

// Part of the key that matches an event's end with its clip; both sides pass through here, so
// differences below a millisecond drop out.
std::int64_t unix_ms(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

AlertText alert_text(const MotionEvent& event) {
  AlertText text;
  text.title = "Motion: " + event.camera;
  char share[32];
  // round() takes halves away from zero, where the format alone would usually take them to the
  // even number: 0.125 gives 13, not 12.
  std::snprintf(share, sizeof share, "%.0f", std::round(event.peak * 100));
  const std::string when = iso_time(event.start);
  // Relies on iso_time()'s layout: ten characters of date, one separator, then eight of time.
  text.message = event.camera + ": motion at " + when.substr(0, 10) + " " + when.substr(11, 8) +
                 " UTC, " + share + " % of the picture";
  std::string stamp;
  for (const char c : when)
    if (c != '-' && c != ':') stamp += c;
  text.file_name = event.camera + "-" + stamp + ".jpg";
  return text;
}

}  // namespace

EventHooks::EventHooks(std::vector<HookUrl> urls, EventStore& store, HookSettings settings)
    : store_(store),
      settings_(std::move(settings)),
      tls_(std::make_unique<boost::asio::ssl::context>(hook_tls(settings_.ca_file))),
      work_(boost::asio::make_work_guard(io_)) {
  for (HookUrl& url : urls) {
    // Held by pointer, so that the reference post_next() gives its callback stays good wherever
    // the vector keeps its elements.
    receivers_.push_back(std::make_unique<Receiver>());
    receivers_.back()->url = std::move(url);
  }
  // Started last, when the receivers are in place, since its handlers use them without a lock.
  thread_ = std::thread([this] {
    io_.run();
    idle_.set_value();
  });
}

EventHooks::~EventHooks() {
  // Cancelling a timer does not run its handler on the spot but queues it, so send_end() cannot
  // erase from the map during this loop. The ends still waiting are thus sent now, without their
  // clips.
  boost::asio::post(io_, [this] {
    for (auto& [key, ending] : ending_) ending.second->cancel();
  });
  // The thread runs out of work once every POST has ended, each within its deadline.
  work_.reset();
  // The wait is bounded: if the thread is not done by then, stop() makes run() return with
  // requests left over, and join() can follow.
  idle_.get_future().wait_for(kDeadline + std::chrono::milliseconds(500));
  io_.stop();
  thread_.join();
}

void EventHooks::started(const MotionEvent& event) {
  // The event is copied, as the watch goes on changing its own; the copy's pointer also keeps the
  // peak frame alive until it is encoded.
  boost::asio::post(io_, [this, event] { send_event("start", event); });
}

void EventHooks::ended(const MotionEvent& event) {
  boost::asio::post(io_, [this, event] {
    const Key key{event.camera, unix_ms(event.start)};
    // The clip may be kept before or after the end arrives here. If it came first, its key is used
    // up and the end goes out at once.
    for (auto kept = clips_kept_.begin(); kept != clips_kept_.end(); ++kept)
      if (*kept == key) {
        clips_kept_.erase(kept);
        return send_event("end", event);
      }
    auto timer = std::make_unique<boost::asio::steady_timer>(io_, kClipWait);
    // The error code is ignored on purpose: the wait running out and clip_kept() cancelling it
    // both mean that the end is to be sent. The handler cannot run before the entry below is
    // stored, as both run on io_'s thread.
    timer->async_wait([this, key](const boost::system::error_code&) { send_end(key); });
    ending_[key] = {event, std::move(timer)};
  });
}

void EventHooks::clip_kept(const std::string& camera, std::chrono::system_clock::time_point start) {
  boost::asio::post(io_, [this, key = Key{camera, unix_ms(start)}] {
    const auto found = ending_.find(key);
    if (found != ending_.end()) {
      found->second.second->cancel();
      return;
    }
    clips_kept_.push_back(key);
    // Clips whose end never comes would pile up here, so the oldest key goes. An end whose key was
    // dropped waits out kClipWait.
    if (clips_kept_.size() > kClipsRemembered) clips_kept_.pop_front();
  });
}

void EventHooks::send_end(const Key& key) {
  const auto found = ending_.find(key);
  if (found == ending_.end()) return;
  // Moved out first, because erasing the entry destroys the event along with its timer.
  const MotionEvent event = std::move(found->second.first);
  ending_.erase(found);
  send_event("end", event);
}

void EventHooks::send_event(const std::string& type, const MotionEvent& event) {
  std::optional<StoredEvent> stored;
  try {
    stored = store_.find_started(event.camera, event.start);
  } catch (const std::exception& e) {
    log_warning("webhooks", "--on-event: the event is sent without its id: %s", e.what());
  }
  if (!stored) {  // not kept (the database failed): what the motion watch said
    stored.emplace();
    stored->camera = event.camera;
    stored->start = event.start;
    if (type == "end") stored->end = event.end;
    stored->peak = event.peak;
  }
  // What the watch says now: the database keeps a running event's zones only every second.
  stored->zones = event.zones;
  // Puts the type in front of the event's own members: substr(1) drops the opening brace of
  // event_json(), which the new text supplies.
  const std::string json = "{\"type\":" + tool::quoted(type) + "," + event_json(*stored).substr(1);
  bool pictures = false;
  for (const auto& receiver : receivers_) pictures |= receiver->url.form != HookForm::kJson;
  // alert_allowed() stands last because it records the alert's time; asked without a receiver for
  // pictures, it would use up the gap for nothing.
  const bool alert = pictures && type == "start" && alert_allowed(event);
  std::string jpeg;
  if (alert && event.peak_frame) {
    try {
      jpeg = encode_jpeg(event.peak_frame->picture(), 85);
    } catch (const std::runtime_error& e) {
      log_warning("webhooks", "--on-event: the alert goes without its picture: %s", e.what());
    }
  }
  const AlertText text = alert_text(event);
  for (const auto& receiver : receivers_) {
    // Receivers of JSON get every start and end, the others only starts that the alert gap lets
    // through.
    if (receiver->url.form != HookForm::kJson && !alert) continue;
    // The oldest request makes room for the newest. The one being posted has already left the
    // queue and does not count.
    if (receiver->waiting.size() >= kWaiting) {
      receiver->waiting.pop_front();
      report(*receiver, "requests dropped: the receiver takes them more slowly than events come");
    }
    // The token is passed for ntfy receivers only; requests to other URLs are made with an empty
    // one.
    receiver->waiting.push_back(
        hook_request(receiver->url, json, text, jpeg,
                     receiver->url.form == HookForm::kNtfy ? settings_.ntfy_token : ""));
    post_next(*receiver);
  }
}

bool EventHooks::alert_allowed(const MotionEvent& event) {
  const auto [last, first] = last_alert_.try_emplace(event.camera, event.start);
  if (first) return true;
  if (event.start - last->second < settings_.alert_gap) {
    if (held_back_.allow(event.camera))
      log_info("webhooks",
               "camera %s: alerts held back, at most one every %lld s (--alert-gap; said once)",
               event.camera.c_str(), static_cast<long long>(settings_.alert_gap.count()));
    return false;
  }
  // Only an alert that is let through moves the time. With a gap of 60 s and events at 0, 40 and
  // 70 s, the second is held back and the third goes out, being 70 s after the first.
  last->second = event.start;
  return true;
}

void EventHooks::post_next(Receiver& receiver) {
  // One request at a time for each receiver keeps its events in order. The callback clears the
  // flag and calls again, so the queue drains without a loop.
  if (receiver.posting || receiver.waiting.empty()) return;
  receiver.posting = true;
  HookRequest request = std::move(receiver.waiting.front());
  receiver.waiting.pop_front();
  send_request(io_, *tls_, receiver.url, std::move(request), kDeadline,
               [this, &receiver](PostOutcome outcome) {
                 receiver.posting = false;
                 if (!outcome.failure.empty()) report(receiver, outcome.failure);
                 post_next(receiver);
               });
}

void EventHooks::report(Receiver& receiver, const std::string& failure) {
  if (!receiver.said.allow(failure)) return;
  log_warning("webhooks",
              "--on-event %s: %s (said once; the hub goes on, and so do the other URLs)",
              receiver.url.text.c_str(), failure.c_str());
}

}  // namespace hub
