// What the web server's sessions share: the settings, each camera's newest encoded frame with
// the MJPEG clients that watch it, and the live page's clients. Sessions join and leave it; it
// lives on the server's one thread, except publish(), which any thread may call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio.hpp>

#include "hub/encoded_frame.h"
#include "hub/frame_sink.h"
#include "hub/http_server.h"

namespace hub {

class MjpegClient;
class LiveClient;

class WebState {
 public:
  WebState(HttpSettings settings, boost::asio::io_context& io)
      : settings_(std::move(settings)), io_(io) {}

  const HttpSettings& settings() const { return settings_; }
  boost::asio::io_context& io() { return io_; }

  // Hands a frame to the server's thread. Only the newest frame of a camera waits for it: were
  // that thread ever slower than the cameras, frames would otherwise pile up in its queue.
  void publish(std::shared_ptr<const CameraFrame> frame);
  // Drops a camera that left the hub's table: its newest frame goes and its MJPEG clients are
  // closed, on the server's thread. Any thread may call it.
  void forget(const std::string& camera);

  // The camera a request names: `requested` when it is a known camera, for an alias (empty
  // `requested`) the first camera whose frame the server has; empty when there is none.
  std::string camera_for(const std::string& requested) const;
  // The body of /cameras.json.
  std::string cameras_body() const;
  // The camera's newest frame; null before its first.
  std::shared_ptr<EncodedFrame> latest(const std::string& camera) const;

  // An MJPEG client watches one camera from its newest frame on.
  std::shared_ptr<EncodedFrame> watch(const std::string& camera,
                                      const std::shared_ptr<MjpegClient>& client);
  void unwatch(const std::string& camera, const std::shared_ptr<MjpegClient>& client);
  // A live page's client gets the cameras' health and every camera's newest frame at once.
  void join_live(const std::shared_ptr<LiveClient>& client);
  void leave_live(const std::shared_ptr<LiveClient>& client);

  // Sends the cameras' health to every live client.
  void broadcast_cameras();
  // Lets go of every client, whose sockets close as they go.
  void clear();

 private:
  void on_frame(std::shared_ptr<const CameraFrame> frame);

  struct Feed {
    std::shared_ptr<EncodedFrame> latest;
    std::set<std::shared_ptr<MjpegClient>> watchers;
  };

  HttpSettings settings_;
  boost::asio::io_context& io_;
  std::map<std::string, Feed> feeds_;
  std::set<std::shared_ptr<LiveClient>> live_;
  // Frames published and not yet taken by the server's thread, the newest per camera.
  std::mutex arrivals_mutex_;
  std::map<std::string, std::shared_ptr<const CameraFrame>> arrivals_;
};

}  // namespace hub
