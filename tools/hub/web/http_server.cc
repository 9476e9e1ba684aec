#include "hub/web/http_server.h"

#include <exception>
#include <optional>
#include <thread>

#include <boost/asio.hpp>

#include "hub/base/log.h"
#include "hub/base/thread_name.h"
#include "hub/web/listener.h"
#include "hub/web/web_state.h"
#if FRAME_HUB_TLS
#include <csignal>

#include "hub/web/tls_certificate.h"
#endif

namespace hub {

namespace asio = boost::asio;

struct HttpServer::Impl {
  Impl(HttpSettings settings, Workers& workers)
      : state(std::move(settings), io, workers, heavy), listener(state, io) {}

#if FRAME_HUB_TLS
  // SIGHUP reads the certificate and key again, on the server's thread, where new connections
  // take them.
  void reload_on_hangup() {
    if (!state.settings().tls || !state.settings().tls_reload_on_hangup) return;
    hangup.emplace(io, SIGHUP);
    wait_for_hangup();
  }
  void wait_for_hangup() {
    hangup->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      state.settings().tls->load();
      wait_for_hangup();
    });
  }
#endif

  // Stopped first, while the connections it reaches still live.
  HeavyWork heavy;
  asio::io_context io;
  WebState state;
  Listener listener;
#if FRAME_HUB_TLS
  std::optional<asio::signal_set> hangup;
#endif
  std::thread thread;
};

HttpServer::HttpServer(HttpSettings settings, Workers& workers)
    : impl_(std::make_unique<Impl>(std::move(settings), workers)) {
  Impl& impl = *impl_;
#if FRAME_HUB_TLS
  impl.reload_on_hangup();
#endif
  impl.listener.start();
  impl.thread = std::thread([&impl] {
    name_this_thread("web");
    for (;;) {
      try {
        impl.io.run();
        return;
      } catch (const std::exception& e) {
        // One handler that failed ends only itself.
        log_error("web", "%s", e.what());
      }
    }
  });
}

HttpServer::~HttpServer() {
  impl_->heavy.stop();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The encodings still running end first. The streaming clients hold themselves in the state;
  // their sockets close as they go, and those that the io_context still holds as it is
  // destroyed.
  impl_->state.clear();
}

void HttpServer::stop_heavy_work() { impl_->heavy.stop(); }

void HttpServer::reload_certificate() {
#if FRAME_HUB_TLS
  Impl& impl = *impl_;
  if (impl.state.settings().tls)
    asio::post(impl.io, [&impl] { impl.state.settings().tls->load(); });
#endif
}

std::uint16_t HttpServer::port() const { return impl_->listener.port(); }

void HttpServer::publish(std::shared_ptr<const CameraFrame> frame) {
  impl_->state.publish(std::move(frame));
}

void HttpServer::forget(const std::string& camera_id) { impl_->state.forget(camera_id); }

}  // namespace hub
