#include "hub/http_server.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/command_line.h"
#include "hub/cameras_json.h"
#include "hub/encoded_frame.h"
#include "hub/page_html.h"
#include "hub/web_request.h"

namespace hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A client must send its whole request head within this time, and the next one on a kept-alive
// connection too: a client that sends a byte now and then holds nothing for long.
constexpr auto kHeadTimeout = 10s;
// A client that takes no bytes for this long while a write waits is cut.
constexpr auto kWriteTimeout = 5s;
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// How long a connection that is answered and closed still waits for the client to close.
constexpr auto kLingerTime = 2s;
// Kernel buffer for each client's outgoing bytes: a few frames, so that a client that stops
// reading fills it within seconds and is cut, and a thousand clients hold little memory.
constexpr int kSendBuffer = 128 * 1024;

const char* const kMjpegHead =
    "HTTP/1.1 200 OK\r\n"
    "Server: frame-hub\r\n"
    "Content-Type: multipart/x-mixed-replace;boundary=frame\r\n"
    "Cache-Control: no-cache, no-store\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

// Counts a connection as open for as long as it lives.
class Ticket {
 public:
  explicit Ticket(int& open) : open_(open) { ++open_; }
  ~Ticket() { --open_; }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

 private:
  int& open_;
};

// Cuts a client when a write makes no progress for kWriteTimeout: armed as a write starts,
// disarmed as it ends.
class WriteDeadline {
 public:
  explicit WriteDeadline(asio::io_context& io) : timer_(io) {}
  template <typename OnExpiry>
  void arm(OnExpiry on_expiry) {
    timer_.expires_after(kWriteTimeout);
    timer_.async_wait([on_expiry](const boost::system::error_code& ec) {
      if (!ec) on_expiry();
    });
  }
  void disarm() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

void tune_for_streaming(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
}

}  // namespace

class MjpegClient;
class LiveClient;

class HttpServer::Impl {
 public:
  explicit Impl(HttpSettings settings);
  ~Impl();

  void on_frame(std::shared_ptr<const CameraFrame> frame);
  // The camera a request names: `requested` when it is a known camera, the first camera heard
  // for an alias (empty `requested`); empty when there is none.
  std::string camera_for(const std::string& requested) const;
  std::string cameras_body() const { return cameras_json(settings_.cameras(), settings_.scale); }
  void broadcast_cameras();

  // Declared first, destroyed last: the connections that the io_context still holds count
  // themselves out of `open` as it destroys them.
  int open = 0;
  HttpSettings settings_;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer tick{io};
  asio::steady_timer accept_pause{io};
  struct Feed {
    std::shared_ptr<EncodedFrame> latest;
    std::set<std::shared_ptr<MjpegClient>> watchers;
  };
  std::map<std::string, Feed> feeds;
  // Frames published and not yet taken by the server's thread, the newest per camera.
  std::mutex arrivals_mutex;
  std::map<std::string, std::shared_ptr<const CameraFrame>> arrivals;
  std::set<std::shared_ptr<LiveClient>> live;
  std::thread thread;
  std::uint16_t port = 0;

 private:
  void accept();
  void refuse(tcp::socket socket);
  void every_second();
};

// Streams one camera as multipart JPEG: a part per frame, the newest frame whenever the
// previous part is written, at most one frame waiting.
class MjpegClient : public std::enable_shared_from_this<MjpegClient> {
 public:
  MjpegClient(HttpServer::Impl& server, tcp::socket socket, std::string camera,
              std::unique_ptr<Ticket> ticket)
      : server_(server),
        socket_(std::move(socket)),
        camera_(std::move(camera)),
        ticket_(std::move(ticket)),
        deadline_(server.io) {}

  void start() {
    tune_for_streaming(socket_);
    boost::system::error_code ec;
    if (socket_.non_blocking(true, ec)) return close();
    auto& feed = server_.feeds[camera_];
    feed.watchers.insert(shared_from_this());
    pending_ = feed.latest;
    read_until_closed();
    write({asio::buffer(kMjpegHead, std::strlen(kMjpegHead))});
    write_next();
  }

  void offer(std::shared_ptr<EncodedFrame> frame) {
    pending_ = std::move(frame);
    if (!writing_) write_next();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    deadline_.disarm();
    const auto feed = server_.feeds.find(camera_);
    if (feed != server_.feeds.end()) feed->second.watchers.erase(shared_from_this());
  }

 private:
  void write_next() {
    if (closed_ || writing_ || !pending_) return;
    in_flight_ = std::move(pending_);
    const std::string& jpeg = in_flight_->jpeg();
    part_head_ =
        "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
        "\r\n\r\n";
    write({asio::buffer(part_head_), asio::buffer(jpeg), asio::buffer("\r\n", 2)});
  }

  // Writes at once what the socket takes, which is all of it while the client keeps up: then a
  // frame costs one system call and nothing waits. The rest, if any, is written as the client
  // reads, with the next frame waiting in `pending_`.
  void write(std::vector<asio::const_buffer> buffers) {
    boost::system::error_code error;
    std::size_t written = socket_.write_some(buffers, error);
    if (error && error != asio::error::would_block) return close();
    while (!buffers.empty() && written >= buffers.front().size()) {
      written -= buffers.front().size();
      buffers.erase(buffers.begin());
    }
    if (buffers.empty()) {
      in_flight_.reset();
      return;
    }
    buffers.front() += written;
    writing_ = true;
    auto self = shared_from_this();
    deadline_.arm([self] { self->close(); });
    asio::async_write(socket_, buffers, [self](const boost::system::error_code& ec, std::size_t) {
      self->deadline_.disarm();
      self->writing_ = false;
      self->in_flight_.reset();
      if (ec) return self->close();
      self->write_next();
    });
  }

  // A client sends nothing after its request: reading only learns when it goes away.
  void read_until_closed() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(discard_),
                            [self](const boost::system::error_code& ec, std::size_t) {
                              if (ec) return self->close();
                              self->read_until_closed();
                            });
  }

  HttpServer::Impl& server_;
  tcp::socket socket_;
  std::string camera_;
  std::unique_ptr<Ticket> ticket_;
  WriteDeadline deadline_;
  std::shared_ptr<EncodedFrame> pending_;
  std::shared_ptr<EncodedFrame> in_flight_;
  std::string part_head_;
  std::array<char, 512> discard_{};
  bool writing_ = false;
  bool closed_ = false;
};

// The live page's WebSocket: the cameras' health as text, each camera's frames as binary
// messages; per camera only the newest frame waits while a write is in progress.
class LiveClient : public std::enable_shared_from_this<LiveClient> {
 public:
  LiveClient(HttpServer::Impl& server, tcp::socket socket, std::unique_ptr<Ticket> ticket)
      : server_(server), ws_(std::move(socket)), ticket_(std::move(ticket)), deadline_(server.io) {}

  void start(http::request<http::empty_body> request) {
    tune_for_streaming(ws_.next_layer());
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kHeadTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "frame-hub");
    }));
    // The page sends nothing but control frames.
    ws_.read_message_max(4096);
    writing_ = true;
    auto self = shared_from_this();
    ws_.async_accept(request, [self](const boost::system::error_code& ec) {
      self->writing_ = false;
      if (ec) return self->close();
      self->server_.live.insert(self);
      self->offer_cameras(std::make_shared<const std::string>(self->server_.cameras_body()));
      for (auto& [id, feed] : self->server_.feeds)
        if (feed.latest) self->offer_frame(feed.latest);
      self->read_until_closed();
    });
  }

  void offer_cameras(std::shared_ptr<const std::string> json) {
    cameras_ = std::move(json);
    write_next();
  }

  void offer_frame(std::shared_ptr<EncodedFrame> frame) {
    frames_[frame->frame().camera_id] = std::move(frame);
    write_next();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    deadline_.disarm();
    server_.live.erase(shared_from_this());
  }

 private:
  void write_next() {
    if (writing_ || closed_) return;
    const std::string* message = nullptr;
    if (cameras_) {
      text_in_flight_ = std::move(cameras_);
      message = text_in_flight_.get();
      ws_.text(true);
    } else if (!frames_.empty()) {
      // Cameras take turns, so that one camera's frames never hold back another's.
      auto next = frames_.upper_bound(last_camera_);
      if (next == frames_.end()) next = frames_.begin();
      last_camera_ = next->first;
      frame_in_flight_ = std::move(next->second);
      frames_.erase(next);
      message = &frame_in_flight_->live_message();
      ws_.binary(true);
    } else {
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    deadline_.arm([self] { self->close(); });
    ws_.async_write(asio::buffer(*message),
                    [self](const boost::system::error_code& ec, std::size_t) {
                      self->deadline_.disarm();
                      self->writing_ = false;
                      self->text_in_flight_.reset();
                      self->frame_in_flight_.reset();
                      if (ec) return self->close();
                      self->write_next();
                    });
  }

  void read_until_closed() {
    auto self = shared_from_this();
    ws_.async_read(incoming_, [self](const boost::system::error_code& ec, std::size_t) {
      if (ec) return self->close();
      self->incoming_.clear();
      self->read_until_closed();
    });
  }

  HttpServer::Impl& server_;
  websocket::stream<tcp::socket> ws_;
  std::unique_ptr<Ticket> ticket_;
  WriteDeadline deadline_;
  beast::flat_buffer incoming_;
  std::shared_ptr<const std::string> cameras_;
  std::map<std::string, std::shared_ptr<EncodedFrame>> frames_;
  std::string last_camera_;
  std::shared_ptr<const std::string> text_in_flight_;
  std::shared_ptr<EncodedFrame> frame_in_flight_;
  bool writing_ = false;
  bool closed_ = false;
};

namespace {

using Response = http::response<http::string_body>;

std::shared_ptr<Response> make_response(http::status status, const char* content_type,
                                        std::string body) {
  auto response = std::make_shared<Response>(status, 11);
  response->set(http::field::server, "frame-hub");
  response->set(http::field::content_type, content_type);
  response->set(http::field::cache_control, "no-store");
  response->body() = std::move(body);
  response->prepare_payload();
  return response;
}

}  // namespace

// One connection until it asks for a stream or the WebSocket: reads requests and answers them.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection past --max-clients is not counted: it is only told so.
  Connection(HttpServer::Impl& server, tcp::socket socket, bool counted)
      : server_(server),
        stream_(std::move(socket)),
        ticket_(counted ? std::make_unique<Ticket>(server.open) : nullptr) {}

  void refuse() {
    send(make_response(http::status::service_unavailable, "text/plain",
                       "frame-hub serves at most " + std::to_string(server_.settings_.max_clients) +
                           " clients at once (--max-clients); try again later.\n"),
         false, false);
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kHeadTimeout);
    auto self = shared_from_this();
    http::async_read(
        stream_, buffer_, *parser_,
        [self](const boost::system::error_code& ec, std::size_t) { self->on_request(ec); });
  }

 private:
  void on_request(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit)
      return send(make_response(http::status::request_header_fields_too_large, "text/plain",
                                "The request's header section is larger than 8 KiB.\n"),
                  false, false);
    // A request that is not HTTP, or one with a body, which no path here takes.
    if (ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return send(make_response(http::status::bad_request, "text/plain", "Bad request.\n"), false,
                  false);
    // The client went away, or took longer than kHeadTimeout to send its request.
    if (ec) return;
    handle(parser_->release());
  }

  static std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

  void handle(http::request<http::empty_body> request) {
    const bool head = request.method() == http::verb::head;
    const bool keep_alive = request.keep_alive();
    if (request.method() != http::verb::get && !head) {
      auto response = make_response(http::status::method_not_allowed, "text/plain",
                                    "Only GET and HEAD are served here.\n");
      response->set(http::field::allow, "GET, HEAD");
      return send(response, false, false);
    }
    const Credentials* credentials = server_.settings_.credentials;
    if (credentials && !authorised(*credentials, view(request[http::field::authorization]))) {
      auto response = make_response(http::status::unauthorized, "text/plain",
                                    "This hub asks for a user name and password.\n");
      response->set(http::field::www_authenticate, "Basic realm=\"frame-hub\"");
      return send(response, head, keep_alive);
    }
    const WebRoute route = route_of(view(request.target()));
    using Kind = WebRoute::Kind;
    switch (route.kind) {
      case Kind::kNotFound:
        return send(make_response(http::status::not_found, "text/plain", "Not found.\n"), head,
                    keep_alive);
      case Kind::kPage:
        return send(
            make_response(http::status::ok, "text/html; charset=utf-8", std::string(page_html())),
            head, keep_alive);
      case Kind::kCamerasJson:
        return send(make_response(http::status::ok, "application/json", server_.cameras_body()),
                    head, keep_alive);
      case Kind::kLive:
        if (!websocket::is_upgrade(request))
          return send(
              make_response(http::status::bad_request, "text/plain", "/live is a WebSocket.\n"),
              head, false);
        return std::make_shared<LiveClient>(server_, stream_.release_socket(), std::move(ticket_))
            ->start(std::move(request));
      case Kind::kMjpeg:
      case Kind::kSnapshotPng:
      case Kind::kSnapshotJpeg:
        break;
    }
    const std::string camera = server_.camera_for(route.camera_id);
    if (camera.empty())
      return route.camera_id.empty()
                 ? send(make_response(http::status::service_unavailable, "text/plain",
                                      "No camera has sent a frame yet.\n"),
                        head, keep_alive)
                 : send(make_response(http::status::not_found, "text/plain",
                                      "No camera " + route.camera_id + ".\n"),
                        head, keep_alive);
    if (route.kind == Kind::kMjpeg) {
      if (head) {
        auto response =
            make_response(http::status::ok, "multipart/x-mixed-replace;boundary=frame", {});
        response->erase(http::field::content_length);
        return send(response, true, false);
      }
      return std::make_shared<MjpegClient>(server_, stream_.release_socket(), camera,
                                           std::move(ticket_))
          ->start();
    }
    const auto feed = server_.feeds.find(camera);
    if (feed == server_.feeds.end() || !feed->second.latest)
      return send(make_response(http::status::service_unavailable, "text/plain",
                                "Camera " + camera + " has not completed a frame yet.\n"),
                  head, keep_alive);
    EncodedFrame& frame = *feed->second.latest;
    if (route.kind == Kind::kSnapshotPng)
      return send(make_response(http::status::ok, "image/png", frame.png()), head, keep_alive);
    return send(make_response(http::status::ok, "image/jpeg", frame.jpeg()), head, keep_alive);
  }

  void send(std::shared_ptr<Response> response, bool head, bool keep_alive) {
    response->keep_alive(keep_alive);
    // A HEAD answer keeps the Content-Length of the body it leaves out.
    if (head) response->body().clear();
    stream_.expires_after(kWriteTimeout);
    auto self = shared_from_this();
    http::async_write(
        stream_, *response,
        [self, response, keep_alive](const boost::system::error_code& ec, std::size_t) {
          if (ec) return;
          if (keep_alive) return self->read_request();
          boost::system::error_code ignored;
          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
          self->stream_.expires_after(kLingerTime);
          self->linger();
        });
  }

  // Reads what the client still sends until it closes (or kLingerTime passes): closing with
  // unread bytes would reset the connection, and the client could lose the answer.
  void linger() {
    auto self = shared_from_this();
    stream_.async_read_some(asio::buffer(discard_),
                            [self](const boost::system::error_code& ec, std::size_t) {
                              if (!ec) self->linger();
                            });
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  std::unique_ptr<Ticket> ticket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::array<char, 512> discard_{};
};

HttpServer::Impl::Impl(HttpSettings settings) : settings_(std::move(settings)) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(settings_.address, ec);
  if (ec) throw tool::UsageError("--listen: \"" + settings_.address + "\" is not an IPv4 address");
  const tcp::endpoint endpoint(address, settings_.port);
  const auto where = settings_.address + ":" + std::to_string(settings_.port);
  if (acceptor.open(endpoint.protocol(), ec) ||
      acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec))
    throw tool::UsageError("cannot serve HTTP on " + where + ": " + ec.message());
  port = acceptor.local_endpoint().port();
  accept();
  every_second();
  thread = std::thread([this] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // One request that failed (an encoder's error) ends only itself.
        std::fprintf(stderr, "frame-hub: web server: %s\n", e.what());
      }
    }
  });
}

HttpServer::Impl::~Impl() {
  io.stop();
  if (thread.joinable()) thread.join();
  // The streaming clients hold themselves in these; their sockets close as they go.
  feeds.clear();
  live.clear();
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of file descriptors, most likely: those in use must close first.
      std::fprintf(stderr, "frame-hub: accept: %s\n", ec.message().c_str());
      accept_pause.expires_after(100ms);
      accept_pause.async_wait([this](const boost::system::error_code& wait) {
        if (!wait) accept();
      });
      return;
    }
    if (open >= settings_.max_clients)
      refuse(std::move(socket));
    else
      std::make_shared<Connection>(*this, std::move(socket), true)->read_request();
    accept();
  });
}

void HttpServer::Impl::refuse(tcp::socket socket) {
  std::make_shared<Connection>(*this, std::move(socket), false)->refuse();
}

void HttpServer::Impl::every_second() {
  tick.expires_after(1s);
  tick.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    broadcast_cameras();
    every_second();
  });
}

void HttpServer::Impl::broadcast_cameras() {
  if (live.empty()) return;
  const auto body = std::make_shared<const std::string>(cameras_body());
  for (const auto& client : std::vector<std::shared_ptr<LiveClient>>(live.begin(), live.end()))
    client->offer_cameras(body);
}

std::string HttpServer::Impl::camera_for(const std::string& requested) const {
  const auto cameras = settings_.cameras();
  if (requested.empty()) return cameras.empty() ? std::string() : cameras.front().id;
  for (const auto& camera : cameras)
    if (camera.id == requested) return requested;
  return {};
}

void HttpServer::Impl::on_frame(std::shared_ptr<const CameraFrame> frame) {
  auto encoded = std::make_shared<EncodedFrame>(std::move(frame));
  Feed& feed = feeds[encoded->frame().camera_id];
  const bool first = !feed.latest;
  feed.latest = encoded;
  for (const auto& client :
       std::vector<std::shared_ptr<MjpegClient>>(feed.watchers.begin(), feed.watchers.end()))
    client->offer(encoded);
  if (first) broadcast_cameras();
  for (const auto& client : std::vector<std::shared_ptr<LiveClient>>(live.begin(), live.end()))
    client->offer_frame(encoded);
}

HttpServer::HttpServer(HttpSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::publish(std::shared_ptr<const CameraFrame> frame) {
  // Only the newest frame of a camera waits for the server's thread: were that thread ever
  // slower than the cameras, frames would otherwise pile up in its queue.
  Impl& impl = *impl_;
  std::string camera = frame->camera_id;
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(impl.arrivals_mutex);
    auto& slot = impl.arrivals[camera];
    waiting = slot != nullptr;
    slot = std::move(frame);
  }
  if (waiting) return;
  asio::post(impl.io, [&impl, camera = std::move(camera)] {
    std::shared_ptr<const CameraFrame> newest;
    {
      std::lock_guard<std::mutex> lock(impl.arrivals_mutex);
      newest = std::move(impl.arrivals[camera]);
    }
    impl.on_frame(std::move(newest));
  });
}

}  // namespace hub
