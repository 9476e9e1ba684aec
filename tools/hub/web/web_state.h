// What the web server's sessions share: the settings, each camera's newest encoded frame with
// the MJPEG clients that watch it, and the live page's clients. Sessions join and leave it; it
// lives on the server's one thread, except publish() and forget(), which the workers and the intake
// call. Every form of a frame is made on the workers: the server's thread only hands frames to
// clients and writes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "hub/answer/heavy_work.h"
#include "hub/base/frame_sink.h"
#include "hub/base/workers.h"
#include "hub/status/cameras_json.h"
#include "hub/web/encoded_frame.h"
#include "hub/web/http_settings.h"
#include "hub/web/live_h264.h"
#include "hub/web/live_request.h"
#include "hub/web/routes.h"

namespace hub {

class MjpegClient;
class LiveClient;

class WebState : public RouteState {
 public:
  WebState(HttpSettings settings, boost::asio::io_context& io, Workers& workers, HeavyWork& heavy);
  ~WebState();

  const HttpSettings& settings() const { return settings_; }
  boost::asio::io_context& io() { return io_; }
  // Where the answers that read the disk or the events' database are made (heavy_work.h).
  HeavyWork& heavy() { return heavy_; }

  // Encodes a frame in the forms its clients want, on the calling worker, then hands it to the
  // server's thread. A camera's frames must come one at a time and in order (the intake's lane
  // does so). The server's thread takes every camera's newest frame in one batch, woken once per
  // batch; a frame a newer one of its camera replaced before the batch was taken is skipped, not
  // queued.
  void publish(std::shared_ptr<const CameraFrame> frame);
  // Drops a camera that left the hub's table: its newest frame goes and its MJPEG clients are
  // closed, on the server's thread. Any thread may call it.
  void forget(const std::string& camera);

  // Calls `then` on the server's thread once `frame` has the form: at once when it has, else
  // after a worker made it (or failed to: made() then stays null). Requests of one form of one
  // frame share one encoding.
  void when_made(const std::shared_ptr<EncodedFrame>& frame, EncodedFrame::Form form,
                 std::function<void()> then);
  // The camera a request names: `requested` when it is a known camera, for an alias (empty
  // `requested`) the first camera whose frame the server has; empty when there is none.
  std::string camera_for(const std::string& requested) const override;
  // The body of /cameras.json.
  std::string cameras_body() const override;
  // The body of /metrics.
  std::string metrics_body() const override;
  // The camera's newest frame; null before its first.
  std::shared_ptr<EncodedFrame> latest(const std::string& camera) const override;

  // An MJPEG client watches one camera from its newest frame on: the frame returned, when its
  // JPEG is made; else the client is offered it once it is.
  std::shared_ptr<EncodedFrame> watch(const std::string& camera,
                                      const std::shared_ptr<MjpegClient>& client);
  void unwatch(const std::string& camera, const std::shared_ptr<MjpegClient>& client);
  // A live page's client gets the cameras' health at once, and the frames of the cameras it asks
  // for (watch_live) from then on.
  void join_live(const std::shared_ptr<LiveClient>& client);
  void leave_live(const std::shared_ptr<LiveClient>& client);
  // What the client shows now, in place of what it showed: a camera newly shown raw is offered
  // its newest frame at once; one no longer shown raw gets no more frames, its waiting one
  // dropped.
  void watch_live(const std::shared_ptr<LiveClient>& client, LiveWatch watch);
  // Whether a page may ask for `camera`: one the hub lists now.
  bool is_camera(const std::string& camera) const;
  // Whether pages may ask for H.264.
  bool h264() const { return h264_ != nullptr; }
  // The camera's stream fell behind for a client (it dropped what waited): a key frame promptly.
  void h264_fell_behind(const std::string& camera);

  // Sends the cameras' health to every live client.
  void broadcast_cameras();
  // Once the server's thread has ended: waits for the encodings that run, drops those not
  // started and lets go of every client, whose sockets close as they go.
  void clear();

 private:
  struct Feed {
    std::shared_ptr<EncodedFrame> latest;
    std::set<std::shared_ptr<MjpegClient>> watchers;
    // The frame whose JPEG the watchers wait for, if any: one wait serves them all.
    std::shared_ptr<EncodedFrame> offering;
  };
  // What the clients want made of every frame, read by the workers.
  struct Wanted {
    std::map<std::string, int> mjpeg;     // MJPEG clients per camera
    std::map<std::string, int> live_raw;  // live clients that show the camera raw
  };

  struct Wants {
    bool jpeg = false;
    bool live = false;
    bool operator!=(const Wants& other) const { return jpeg != other.jpeg || live != other.live; }
  };
  Wants wants(const std::string& camera) const;  // under mutex_
  // Who watches each camera of `health` now.
  std::map<std::string, ClientCounts> client_counts(const RegistryHealth& health) const;
  // Makes a form of a frame on a worker, timed for /metrics.
  void make(EncodedFrame& frame, EncodedFrame::Form form) const;

  // Under mutex_: a batch to the server's thread, unless one is posted.
  void post_batch();
  // On the server's thread: the camera's frame that waits unposted, made its feed's newest.
  void take_waiting(const std::string& camera, Feed& feed);
  // On the server's thread: the frames and the pieces of H.264 that came since the last batch.
  void take_arrivals();
  // Whether it was its camera's first.
  bool on_frame(std::shared_ptr<EncodedFrame> frame);
  // broadcast_cameras() every second while a live client is open.
  void tick_while_live();
  void on_made(const std::shared_ptr<EncodedFrame>& frame, EncodedFrame::Form form);
  bool is_latest(const std::shared_ptr<EncodedFrame>& frame) const;
  // Offer a frame whose form is made to every watcher or live client, unless a newer frame of
  // its camera came meanwhile.
  void offer_jpeg(const std::shared_ptr<EncodedFrame>& frame);
  void offer_live(const std::shared_ptr<EncodedFrame>& frame);
  // A piece of a camera's MP4, on the server's thread: to the clients that show it in H.264.
  void offer_h264(const LivePiece& piece);

  HttpSettings settings_;
  boost::asio::io_context& io_;
  boost::asio::steady_timer tick_;
  bool ticking_ = false;
  WorkGroup work_;
  HeavyWork& heavy_;
  std::map<std::string, Feed> feeds_;
  // The live clients and what each shows, and how many show each camera in any form.
  std::map<std::shared_ptr<LiveClient>, LiveWatch> live_;
  std::map<std::string, int> live_viewers_;
  // The cameras' MP4 for the pages that show them in H.264 (null: the build has no encoders), and
  // how many clients show each so.
  std::unique_ptr<LiveH264> h264_;
  std::map<std::string, int> h264_viewers_;
  // Each camera's init as a message, made once per stream: the piece's init it was made of.
  std::map<std::string,
           std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>>>
      h264_inits_;
  // Who waits for which form of which frame, on the server's thread.
  std::map<std::pair<EncodedFrame*, EncodedFrame::Form>,
           std::pair<std::shared_ptr<EncodedFrame>, std::vector<std::function<void()>>>>
      waiting_;

  mutable std::mutex mutex_;  // guards what follows, shared with the workers
  Wanted wanted_;
  // Each camera's newest frame encoded and not yet taken by the server's thread, the pieces of
  // H.264 not yet taken (all of them, in order), and whether a batch is posted to take them. A
  // camera nobody watches wakes the thread with its first frame only: its later ones wait here,
  // the newest for a snapshot or a client that comes (latest(), watch()).
  std::map<std::string, std::shared_ptr<EncodedFrame>> arrivals_;
  std::set<std::string> announced_;  // cameras whose first frame was posted
  std::vector<LivePiece> pieces_;
  bool batch_posted_ = false;
};

}  // namespace hub
