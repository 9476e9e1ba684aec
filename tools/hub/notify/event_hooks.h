// The hub's webhooks and alerts (--on-event): each motion event sent to every receiver, on a
// thread of the hooks' own. Nothing waits on a receiver: the motion outlets only hand the event
// over; each receiver's requests go one after another (so that a receiver gets an event's start
// before its end), each within kDeadline, never tried again, and a receiver that is slow or dead
// holds up only its own requests, at most kWaiting of them (older ones are dropped). A failure is
// said on standard error once per receiver and kind of failure.
//
// The JSON form gets the event as /events.json lists it, with "type":"start" or "end" first, at
// its start and at its end; the end waits for the event's clip (at most kClipWait), so that the
// clip's path it names serves. The picture forms (ntfy, Telegram) get an alert at the event's
// start with its picture, at most one per camera in each `alert_gap`, so that a windy day does
// not send a hundred.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub/base/log.h"
#include "hub/events/event_store.h"
#include "hub/motion/motion_event.h"
#include "hub/notify/hook_request.h"
#include "hub/notify/hook_url.h"

// OpenSSL's, kept out of the headers of those who make the hooks.
namespace boost::asio::ssl {
class context;
}

namespace hub {

struct HookSettings {
  std::string ca_file;     // --on-event-ca: trusted besides the system's store
  std::string ntfy_token;  // sent to ntfy receivers as a Bearer token when not empty
  std::chrono::seconds alert_gap{60};
};

class EventHooks : public MotionEvents {
 public:
  static constexpr std::chrono::seconds kDeadline{3};
  static constexpr std::chrono::seconds kClipWait{5};
  static constexpr std::size_t kWaiting = 32;

  // `store` keeps the events told here (it is told first) and must outlive the hooks. Throws
  // std::runtime_error when `settings.ca_file` cannot be read.
  EventHooks(std::vector<HookUrl> urls, EventStore& store, HookSettings settings = {});
  // Sends what waits for a clip, and gives the POSTs under way up to kDeadline to end.
  ~EventHooks() override;
  EventHooks(const EventHooks&) = delete;
  EventHooks& operator=(const EventHooks&) = delete;

  void started(const MotionEvent& event) override;
  void going_on(const MotionEvent&) override {}
  void ended(const MotionEvent& event) override;
  // The event's clip is kept: its end goes now.
  void clip_kept(const std::string& camera, std::chrono::system_clock::time_point start);

 private:
  using Key = std::pair<std::string, std::int64_t>;  // camera, start in Unix milliseconds
  struct Receiver {
    HookUrl url;
    std::deque<HookRequest> waiting;  // oldest first
    bool posting = false;
    LogOnce said;  // the kinds of failure said
  };

  // On the hooks' thread, all of them.
  void send_event(const std::string& type, const MotionEvent& event);
  void send_end(const Key& key);
  void post_next(Receiver& receiver);
  void report(Receiver& receiver, const std::string& failure);
  // Whether the camera's event may raise an alert now, at most one per alert_gap.
  bool alert_allowed(const MotionEvent& event);

  EventStore& store_;
  const HookSettings settings_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::map<std::string, std::chrono::system_clock::time_point> last_alert_;  // by camera
  LogOnce held_back_;  // cameras whose alerts were held back, said once each
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  // Ended events waiting for their clip, and clips kept before their event's end came here.
  std::map<Key, std::pair<MotionEvent, std::unique_ptr<boost::asio::steady_timer>>> ending_;
  std::deque<Key> clips_kept_;
  std::promise<void> idle_;  // set when the thread has run out of work
  std::thread thread_;
};

}  // namespace hub
