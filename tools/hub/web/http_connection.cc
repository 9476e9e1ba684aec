#include "hub/web/http_connection.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/beast/websocket.hpp>

#include "hub/access/login_delays.h"
#include "hub/access/web_access.h"
#include "hub/events/event_store.h"
#include "hub/record/recordings_http.h"
#include "hub/web/client_socket.h"
#include "hub/web/live_client.h"
#include "hub/web/mjpeg_client.h"
#include "hub/web/page_html.h"
#include "hub/web/web_request.h"
#include "hub/web/web_state.h"

#ifndef FRAME_HUB_STORAGE
#define FRAME_HUB_STORAGE 0
#endif

namespace hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::shared_ptr<http::response<http::string_body>> make_response(http::status status,
                                                                 const char* content_type,
                                                                 std::string body) {
  auto response = std::make_shared<http::response<http::string_body>>(status, 11);
  response->set(http::field::server, "frame-hub");
  response->set(http::field::content_type, content_type);
  response->set(http::field::cache_control, "no-store");
  response->body() = std::move(body);
  response->prepare_payload();
  return response;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// The value of a header field the request has; none when it has not.
std::optional<std::string_view> field_of(const http::request<http::empty_body>& request,
                                         http::field name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return view(found->value());
}

#if FRAME_HUB_STORAGE
std::shared_ptr<http::response<http::string_body>> response_of(WebAnswer answer) {
  auto response = make_response(static_cast<http::status>(answer.status),
                                answer.content_type.c_str(), std::move(answer.body));
  for (const auto& [name, value] : answer.fields) response->set(name, value);
  return response;
}

// Holds `connection` for a job of the heavy pool and lets go of it on the server's thread,
// where its socket and timers live, whichever thread drops the job.
std::shared_ptr<HttpConnection> held_for_the_loop(asio::io_context& io,
                                                  std::shared_ptr<HttpConnection> connection) {
  HttpConnection* raw = connection.get();
  return {raw, [&io, connection = std::move(connection)](HttpConnection*) mutable {
            asio::post(io, [connection = std::move(connection)] {});
          }};
}
#endif

bool streamed(const WebAnswer& answer) { return answer.status == 200 || answer.status == 206; }

bool has_length(const WebAnswer& answer) {
  for (const auto& field : answer.fields)
    if (field.first == "Content-Length") return true;
  return false;
}

// A download's head as it is written: a streamed answer's length as its source gave it, else
// chunked (`chunked`) or to the connection's end; another answer with its body's length. Every
// download ends its connection.
std::string head_of(const WebAnswer& answer, bool chunked) {
  const auto status = static_cast<http::status>(answer.status);
  const auto reason = http::obsolete_reason(status);
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     std::string(reason.data(), reason.size()) +
                     "\r\nServer: frame-hub\r\nContent-Type: " + answer.content_type +
                     "\r\nCache-Control: no-store\r\n";
  for (const auto& [name, value] : answer.fields) head += name + ": " + value + "\r\n";
  if (!streamed(answer))
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  else if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  return head + "Connection: close\r\n\r\n";
}

std::string chunk_size(std::size_t bytes) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, bytes, 16).ptr;
  return std::string(text, end) + "\r\n";
}

}  // namespace

HttpConnection::HttpConnection(WebState& state, tcp::socket socket,
                               std::unique_ptr<ClientSlots::Slot> slot)
    : state_(state),
      stream_(std::move(socket)),
      deadline_(state.io(), stream_.socket()),
      slot_(std::move(slot)),
      delay_(stream_.get_executor()) {
  tune_for_streaming(stream_.socket());
}

HttpConnection::~HttpConnection() {
  if (download_) download_->cancel();
}

void HttpConnection::refuse(const WebState& state, tcp::socket socket) {
  const int share = state.settings().slots->share();
  auto response =
      make_response(http::status::service_unavailable, "text/plain",
                    "frame-hub serves at most " + std::to_string(state.settings().max_clients) +
                        " clients at once (--max-clients)" +
                        (share > 0 ? ", and at most " + std::to_string(share) +
                                         " to one address before they give the password"
                                   : std::string()) +
                        "; try again later.\n");
  response->keep_alive(false);
  // Nothing here waits: a new connection's send buffer takes the few hundred bytes of the answer
  // at once, and a client that cannot take them loses only its answer. Errors are the client's
  // own (gone, reset) and end only this connection, which closes anyway.
  boost::system::error_code ec;
  if (socket.non_blocking(true, ec)) return;
  http::write(socket, *response, ec);
  if (ec) return;
  // The request read away where it has come already: closing with unread bytes would reset the
  // connection, and the client could lose the answer.
  std::array<char, 1024> discard;
  for (std::size_t read = 0; read < kHeaderLimit && !ec;)
    read += socket.read_some(asio::buffer(discard), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

void HttpConnection::read_request() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  stream_.expires_after(kHeadTimeout);
  auto self = shared_from_this();
  http::async_read(
      stream_, buffer_, *parser_,
      [self](const boost::system::error_code& ec, std::size_t) { self->on_request(ec); });
}

void HttpConnection::on_request(const boost::system::error_code& ec) {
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

void HttpConnection::handle(Request request) {
  const bool head = request.method() == http::verb::head;
  const bool keep_alive = request.keep_alive();
  http11_ = request.version() >= 11;
  if (request.method() != http::verb::get && !head) {
    auto response = make_response(http::status::method_not_allowed, "text/plain",
                                  "Only GET and HEAD are served here.\n");
    response->set(http::field::allow, "GET, HEAD");
    return send(response, false, false);
  }
  const HttpSettings& settings = state_.settings();
  // Before the password and the paths: a page that reached the hub by a name of its own (DNS
  // rebinding) learns nothing, not even whether a password is asked.
  const auto host = field_of(request, http::field::host);
  const HostVerdict host_verdict =
      request.count(http::field::host) > 1
          ? HostVerdict::kMissing
          : check_host(host, request.version() >= 11, settings.host_names);
  if (host_verdict == HostVerdict::kMissing)
    return send(make_response(http::status::bad_request, "text/plain",
                              "A request needs one Host header, a host name or address.\n"),
                head, false);
  if (host_verdict == HostVerdict::kForeign)
    return send(make_response(http::status::misdirected_request, "text/plain",
                              "This hub answers to IP addresses, localhost and the names given "
                              "with --host-name; to reach it by this name, start it with "
                              "--host-name NAME.\n"),
                head, false);
  if (const Credentials* credentials = settings.credentials) {
    const auto given = field_of(request, http::field::authorization);
    const bool right = given && authorised(*credentials, *given);
    // A request without credentials is a browser's first, which asks the user: not a guess. A
    // client that is gone already (no peer address) is answered as it is: nobody reads it.
    LoginVerdict verdict{right ? LoginVerdict::Answer::kServe : LoginVerdict::Answer::kWrong};
    boost::system::error_code gone;
    const auto peer = stream_.socket().remote_endpoint(gone);
    if (given && settings.login_delays && !gone)
      verdict = settings.login_delays->attempt(peer.address().to_string(), right,
                                               std::chrono::steady_clock::now());
    // Nothing waits: a guess is answered at once and closed, and holds no slot or descriptor
    // while its address is shut out.
    const auto deny = [&](http::status status, std::string body) {
      auto response = make_response(status, "text/plain", std::move(body));
      if (verdict.retry_after.count() > 0)
        response->set(http::field::retry_after, std::to_string(verdict.retry_after.count()));
      if (status == http::status::unauthorized)
        response->set(http::field::www_authenticate, "Basic realm=\"frame-hub\"");
      return send(response, head, keep_alive && !given);
    };
    if (verdict.answer == LoginVerdict::Answer::kTooMany)
      return deny(http::status::too_many_requests,
                  "Too many wrong user names or passwords from this address: try again in " +
                      std::to_string(verdict.retry_after.count()) + " s.\n");
    if (verdict.answer == LoginVerdict::Answer::kWrong)
      return deny(http::status::unauthorized, "This hub asks for a user name and password.\n");
    if (slot_) slot_->proven();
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
      return send(make_response(http::status::ok, "application/json", state_.cameras_body()), head,
                  keep_alive);
    case Kind::kMetrics:
      return send(make_response(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                                state_.metrics_body()),
                  head, keep_alive);
    case Kind::kEventsJson:
    case Kind::kEventThumbnail:
    case Kind::kEventClip:
      return serve_event(route, std::string(view(request.target())), head, keep_alive);
    case Kind::kLive:
      if (!websocket::is_upgrade(request))
        return send(
            make_response(http::status::bad_request, "text/plain", "/live is a WebSocket.\n"), head,
            false);
      if (!origin_allowed(field_of(request, http::field::origin), host.value_or(""),
                          settings.host_names))
        return send(make_response(http::status::forbidden, "text/plain",
                                  "/live serves the hub's own page only, and this upgrade comes "
                                  "from a page of another origin.\n"),
                    head, false);
      return std::make_shared<LiveClient>(state_, stream_.release_socket(), std::move(slot_))
          ->start(std::move(request));
#if FRAME_HUB_STORAGE
    case Kind::kRecordings:
      return send(response_of(recordings_answer(settings.recordings, route.camera_id,
                                                view(request.target()), WallClock::now())),
                  head, keep_alive);
    case Kind::kRecording: {
      const auto range = field_of(request, http::field::range);
      what_ = std::string(view(request.target()));
      return download(segment_source(settings.recordings, route.recording,
                                     range ? std::optional<std::string>(*range) : std::nullopt),
                      head);
    }
    case Kind::kClip:
    case Kind::kTimelapse: {
      RecordingAnswer answer =
          clip_answer(settings.recordings, route.camera_id, view(request.target()),
                      route.kind == Kind::kTimelapse, settings.max_clip);
      if (!answer.source) return send(response_of(std::move(answer.answer)), head, keep_alive);
      what_ = std::string(view(request.target()));
      return download(std::move(answer.source), head);
    }
#else
    case Kind::kRecordings:
    case Kind::kRecording:
    case Kind::kClip:
    case Kind::kTimelapse:
      return send(make_response(http::status::not_found, "text/plain",
                                "This frame-hub records nothing: recording is in its Linux build "
                                "only.\n"),
                  head, keep_alive);
#endif
    case Kind::kMjpeg:
    case Kind::kSnapshotPng:
    case Kind::kSnapshotJpeg:
      break;
  }
  const std::string camera = state_.camera_for(route.camera_id);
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
    return std::make_shared<MjpegClient>(state_, stream_.release_socket(), camera, std::move(slot_))
        ->start();
  }
  const auto frame = state_.latest(camera);
  if (!frame)
    return send(make_response(http::status::service_unavailable, "text/plain",
                              "Camera " + camera + " has not completed a frame yet.\n"),
                head, keep_alive);
  // Made on a worker (once, however many ask for it); the connection waits without reading.
  const bool png = route.kind == Kind::kSnapshotPng;
  const auto form = png ? EncodedFrame::Form::kPng : EncodedFrame::Form::kJpeg;
  auto self = shared_from_this();
  state_.when_made(frame, form, [self, frame, form, png, head, keep_alive] {
    const std::string* bytes = frame->made(form);
    if (!bytes)
      return self->send(make_response(http::status::internal_server_error, "text/plain",
                                      "The snapshot could not be encoded.\n"),
                        head, false);
    self->send(make_response(http::status::ok, png ? "image/png" : "image/jpeg", *bytes), head,
               keep_alive);
  });
}

// A build without storage (Windows) answers 404 and reads neither route nor target.
void HttpConnection::serve_event([[maybe_unused]] const WebRoute& route,
                                 [[maybe_unused]] const std::string& target, bool head,
                                 bool keep_alive) {
  EventStore* store = state_.settings().events;
  if (!FRAME_HUB_STORAGE || !store)
    return send(
        make_response(http::status::not_found, "text/plain", "This hub keeps no motion events.\n"),
        head, keep_alive);
#if FRAME_HUB_STORAGE
  std::string error;
  const auto query = parse_event_query(target, error);
  if (!query)
    return send(make_response(http::status::bad_request, "text/plain", error + "\n"), head,
                keep_alive);
  // The database is read on the heavy pool: the server's thread never waits for it, and the
  // live work never waits behind it.
  auto place = admit(HeavyWork::Kind::kQuery);
  if (!place) return refuse_busy(HeavyWork::Kind::kQuery, head, keep_alive);
  auto self = held_for_the_loop(state_.io(), shared_from_this());
  state_.heavy().post([self, place, store, route, query, head, keep_alive] {
    std::shared_ptr<Response> response;
    try {
      if (route.kind == WebRoute::Kind::kEventsJson) {
        response =
            make_response(http::status::ok, "application/json", events_json(store->list(*query)));
      } else {
        const bool clip = route.kind == WebRoute::Kind::kEventClip;
        const auto bytes = clip ? store->clip(route.event) : store->thumbnail(route.event);
        response = bytes
                       ? make_response(http::status::ok, clip ? "video/mp4" : "image/jpeg", *bytes)
                       : make_response(http::status::not_found, "text/plain",
                                       "No event " + std::to_string(route.event) + " with a " +
                                           (clip ? "clip" : "thumbnail") + ".\n");
      }
    } catch (const std::exception& e) {
      response = make_response(http::status::internal_server_error, "text/plain",
                               std::string("The events' database failed: ") + e.what() + "\n");
    }
    asio::post(self->state_.io(),
               [self, response, head, keep_alive] { self->send(response, head, keep_alive); });
  });
#endif
}

void HttpConnection::send(std::shared_ptr<Response> response, bool head, bool keep_alive) {
  response->keep_alive(keep_alive);
  // A HEAD answer keeps the Content-Length of the body it leaves out.
  if (head) response->body().clear();
  // The write's limit is the deadline's, on the bytes the client takes, not one on the whole
  // answer: a large snapshot may take a slow reader longer than kWriteTimeout.
  stream_.expires_never();
  auto self = shared_from_this();
  deadline_.waiting([self] { self->stream_.close(); });
  http::async_write(stream_, *response,
                    [self, response, keep_alive](const boost::system::error_code& ec, std::size_t) {
                      self->deadline_.done();
                      if (ec) return;
                      if (keep_alive) return self->read_request();
                      boost::system::error_code ignored;
                      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                      self->stream_.expires_after(kLingerTime);
                      self->linger();
                    });
}

std::shared_ptr<HeavyWork::Place> HttpConnection::admit(HeavyWork::Kind kind) {
  // A client that is gone already (no peer address) gets no place: nobody would read its answer.
  boost::system::error_code gone;
  const auto peer = stream_.socket().remote_endpoint(gone);
  if (gone) return nullptr;
  return state_.heavy().admit(kind, peer.address().to_string());
}

void HttpConnection::refuse_busy(HeavyWork::Kind kind, bool head, bool keep_alive) {
  const bool downloads = kind == HeavyWork::Kind::kDownload;
  auto response = make_response(
      http::status::service_unavailable, "text/plain",
      std::string(downloads ? "frame-hub makes at most " : "frame-hub answers at most ") +
          std::to_string(downloads ? HeavyWork::kDownloads : HeavyWork::kQueries) +
          (downloads ? " downloads" : " questions about its events") + " at once, " +
          std::to_string(downloads ? HeavyWork::kDownloadsPerAddress
                                   : HeavyWork::kQueriesPerAddress) +
          " for one address; try again in " + std::to_string(HeavyWork::kRetryAfter.count()) +
          " s.\n");
  response->set(http::field::retry_after, std::to_string(HeavyWork::kRetryAfter.count()));
  send(response, head, keep_alive);
}

void HttpConnection::download(std::unique_ptr<DownloadSource> source, bool head) {
  auto place = admit(HeavyWork::Kind::kDownload);
  if (!place) return refuse_busy(HeavyWork::Kind::kDownload, head, false);
  head_ = head;
  stream_.expires_never();
  // The download's calls come from the heavy pool; they reach the connection only while it
  // lives (a download does not keep its connection).
  std::weak_ptr<HttpConnection> weak = shared_from_this();
  asio::io_context& io = state_.io();
  download_ = std::make_shared<Download>(
      state_.heavy(), std::move(place), std::move(source), head,
      [weak, &io](WebAnswer answer) {
        asio::post(io, [weak, answer = std::move(answer)]() mutable {
          if (auto self = weak.lock()) self->write_download_head(std::move(answer));
        });
      },
      [weak, &io] {
        asio::post(io, [weak] {
          if (auto self = weak.lock()) self->write_download();
        });
      });
  read_until_gone();
  download_->begin();
}

void HttpConnection::write_download_head(WebAnswer answer) {
  if (gone_) return;
  const bool body = streamed(answer) && !head_;
  chunked_ = streamed(answer) && http11_ && !has_length(answer);
  out_ = {head_of(answer, chunked_)};
  if (!streamed(answer) && !head_) out_.push_back(std::move(answer.body));
  write_out(!body);
}

void HttpConnection::write_download() {
  if (gone_ || writing_) return;
  Download::Taken taken = download_->take();
  if (taken.pieces.empty()) {
    if (taken.failed) {
      std::fprintf(stderr, "frame-hub: %s is cut short: %s\n", what_.c_str(),
                   taken.failed->c_str());
      return cut();
    }
    if (!taken.ended) return;  // the download wakes the connection when more comes
    if (!chunked_) return finish();
    out_ = {"0\r\n\r\n"};
    return write_out(true);
  }
  out_.clear();
  for (std::string& piece : taken.pieces) {
    if (chunked_) out_.push_back(chunk_size(piece.size()));
    out_.push_back(std::move(piece));
    if (chunked_) out_.emplace_back("\r\n");
  }
  write_out(false);
}

void HttpConnection::write_out(bool last) {
  std::vector<asio::const_buffer> buffers;
  for (const std::string& bytes : out_) buffers.push_back(asio::buffer(bytes));
  writing_ = true;
  auto self = shared_from_this();
  // Cut as a stream is: no byte taken for kWriteTimeout.
  deadline_.waiting([self] { self->cut(); });
  asio::async_write(stream_.socket(), buffers,
                    [self, last](const boost::system::error_code& ec, std::size_t) {
                      self->deadline_.done();
                      self->writing_ = false;
                      self->out_.clear();
                      if (ec) return self->cut();
                      if (last) return self->finish();
                      self->write_download();
                    });
}

// A client sends nothing more: reading only learns when it goes away (a client that closes its
// sending half after its request is taken as gone too).
void HttpConnection::read_until_gone() {
  auto self = shared_from_this();
  stream_.socket().async_read_some(asio::buffer(discard_),
                                   [self](const boost::system::error_code& ec, std::size_t) {
                                     if (ec) return self->cut();
                                     self->read_until_gone();
                                   });
}

void HttpConnection::cut() {
  if (gone_) return;
  gone_ = true;
  if (download_) download_->cancel();
  deadline_.cancel();
  delay_.cancel();
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
}

void HttpConnection::finish() {
  if (gone_) return;
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // read_until_gone() sees the client close; a client that does not is closed after kLingerTime.
  delay_.expires_after(kLingerTime);
  auto self = shared_from_this();
  delay_.async_wait([self](const boost::system::error_code& ec) {
    if (!ec) self->cut();
  });
}

// Reads what the client still sends until it closes (or kLingerTime passes): closing with
// unread bytes would reset the connection, and the client could lose the answer.
void HttpConnection::linger() {
  auto self = shared_from_this();
  stream_.async_read_some(asio::buffer(discard_),
                          [self](const boost::system::error_code& ec, std::size_t) {
                            if (!ec) self->linger();
                          });
}

}  // namespace hub
