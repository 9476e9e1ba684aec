#include "hub/web/http_connection.h"

#include <charconv>
#include <string>
#include <variant>

#include "hub/base/iso_time.h"
#include "hub/base/log.h"
#include "hub/web/client_socket.h"
#include "hub/web/live_client.h"
#include "hub/web/mjpeg_client.h"
#include "hub/web/web_state.h"

namespace hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An answer as Beast writes it: the hub's fields, then the answer's own.
std::shared_ptr<http::response<http::string_body>> response_of(Served served) {
  WebAnswer& answer = served.answer;
  auto response = std::make_shared<http::response<http::string_body>>(
      static_cast<http::status>(answer.status), 11);
  response->set(http::field::server, "frame-hub");
  response->set(http::field::content_type, answer.content_type);
  response->set(http::field::cache_control, "no-store");
  response->body() = std::move(answer.body);
  response->prepare_payload();
  if (served.unbounded) response->erase(http::field::content_length);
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

HttpConnection::HttpConnection(WebState& state, ClientStream stream,
                               std::unique_ptr<ClientSlots::Slot> slot)
    : state_(state),
      stream_(std::move(stream)),
      deadline_(state.io(), stream_.socket()),
      slot_(std::move(slot)),
      delay_(stream_.get_executor()) {
  tune_for_streaming(stream_.socket());
}

HttpConnection::~HttpConnection() {
  if (download_) download_->cancel();
}

void HttpConnection::refuse(const WebState& state, tcp::socket socket) {
  answer_at_once(socket, full_answer(state.settings()));
}

void HttpConnection::answer_at_once(tcp::socket& socket, Served served) {
  auto response = response_of(std::move(served));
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

void HttpConnection::start() {
  if (!stream_.tls()) return read_request();
  // The client's first bytes and its whole handshake come within kHeadTimeout of its connection.
  auto self = shared_from_this();
  delay_.expires_after(kHeadTimeout);
  delay_.async_wait([self](const boost::system::error_code& ec) {
    if (!ec) self->stream_.close();
  });
  // A TLS client speaks first, with a handshake record (content type 22); a plain-HTTP request
  // is told where it went wrong, in plain HTTP.
  stream_.socket().async_wait(tcp::socket::wait_read, [self](const boost::system::error_code& ec) {
    unsigned char first = 0;
    boost::system::error_code gone = ec;
    if (!gone)
      self->stream_.socket().receive(asio::buffer(&first, 1), tcp::socket::message_peek, gone);
    if (gone || first != 22) {
      self->delay_.cancel();
      if (!gone) answer_at_once(self->stream_.socket(), plain_http_answer());
      return;
    }
    // A failed handshake (a client that does not trust the certificate, an old TLS version) ends
    // the connection: TLS's alert has said why.
    self->stream_.async_handshake([self](const boost::system::error_code& failed) {
      self->delay_.cancel();
      if (!failed) self->read_request();
    });
  });
}

void HttpConnection::read_request() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  stream_.tcp().expires_after(kHeadTimeout);
  auto self = shared_from_this();
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self](const boost::system::error_code& ec, std::size_t) { self->on_request(ec); });
}

void HttpConnection::on_request(const boost::system::error_code& ec) {
  delivery_ = {};
  if (ec == http::error::header_limit) return send(unreadable_answer(true));
  // A request that is not HTTP.
  if (ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return send(unreadable_answer(false));
  // The client went away, or took longer than kHeadTimeout to send its request.
  if (ec) return;
  if (parser_->is_done()) return handle(parser_->release());
  // A body, which only a PUT of a camera's areas takes, and only up to kBodyLimit, read within
  // the head's time limit still.
  if (!takes_body(parser_->get())) return send(unreadable_answer(false));
  const auto length = parser_->content_length();
  if (length && *length > kBodyLimit) return send(body_too_large_answer());
  body_parser_.emplace(std::move(*parser_));
  parser_.reset();
  body_parser_->body_limit(kBodyLimit);
  // A client that waits to be told to go on (curl, for a larger body) is told at once.
  if (!beast::iequals(body_parser_->get()[http::field::expect], "100-continue")) return read_body();
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto self = shared_from_this();
  asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self](const boost::system::error_code& failed, std::size_t) {
                      if (!failed) self->read_body();
                    });
}

void HttpConnection::read_body() {
  auto self = shared_from_this();
  http::async_read(stream_, buffer_, *body_parser_,
                   [self](const boost::system::error_code& failed, std::size_t) {
                     auto message = self->body_parser_->release();
                     self->body_parser_.reset();
                     if (failed == http::error::body_limit)
                       return self->send(body_too_large_answer());
                     if (failed) return;
                     std::string body = std::move(message.body());
                     self->handle(Request(std::move(message.base())), body);
                   });
}

void HttpConnection::handle(Request request, std::string_view body) {
  // The head's time limit ends with the head: what follows has limits of its own, and a stream
  // handed on keeps none.
  stream_.tcp().expires_never();
  delivery_ = delivery_of(request);
  http11_ = request.version() >= 11;
  what_ = std::string(request.target().data(), request.target().size());
  // A client that is gone already has no peer address.
  boost::system::error_code gone;
  const auto endpoint = stream_.socket().remote_endpoint(gone);
  const std::optional<std::string> peer =
      gone ? std::nullopt : std::optional<std::string>(endpoint.address().to_string());
  Decision decision = decide(request, peer, state_.settings(), state_,
                             {std::chrono::steady_clock::now(), WallClock::now()}, body);
  if (decision.proven && slot_) slot_->proven();
  Reply& reply = decision.reply;
  if (auto* served = std::get_if<Served>(&reply)) return send(std::move(*served));
  if (auto* mjpeg = std::get_if<MjpegStream>(&reply))
    return std::make_shared<MjpegClient>(state_, std::move(stream_), mjpeg->camera,
                                         std::move(slot_))
        ->start();
  if (std::holds_alternative<LiveStream>(reply))
    return std::make_shared<LiveClient>(state_, std::move(stream_), std::move(slot_))
        ->start(std::move(request));
  if (auto* job = std::get_if<DownloadJob>(&reply)) return download(std::move(job->source));
  if (auto* events = std::get_if<EventsJob>(&reply))
    return answer_on_heavy_pool([job = std::move(*events)] { return events_answer(job); });
  if (auto* areas = std::get_if<AreasJob>(&reply))
    return answer_on_heavy_pool([job = std::move(*areas)] { return areas_answer(job); });
  if (auto* whep = std::get_if<WhepJob>(&reply)) return offer_whep(std::move(*whep));
  if (auto* end = std::get_if<WhepEnd>(&reply))
    return send(whep_end_answer(end->sessions->end(end->camera, end->session)));
  // Made on a worker (once, however many ask for it); the connection waits without reading.
  auto& snapshot = std::get<SnapshotJob>(reply);
  auto self = shared_from_this();
  state_.when_made(snapshot.frame, snapshot.form, [self, snapshot] {
    self->send(snapshot_answer(snapshot.frame->made(snapshot.form), snapshot.form));
  });
}

void HttpConnection::answer_on_heavy_pool(std::function<Served()> make) {
  // The database is read, and the areas' file synced, on the heavy pool: the server's thread
  // never waits for them, and the live work never waits behind them.
  auto place = admit(HeavyWork::Kind::kQuery);
  if (!place) return send(busy_answer(HeavyWork::Kind::kQuery));
  auto self = held_for_the_loop(state_.io(), shared_from_this());
  state_.heavy().post([self, place, make = std::move(make)] {
    auto answer = std::make_shared<Served>(make());
    asio::post(self->state_.io(), [self, answer] { self->send(std::move(*answer)); });
  });
}

void HttpConnection::offer_whep(WhepJob job) {
  stream_.tcp().expires_never();
  auto self = held_for_the_loop(state_.io(), shared_from_this());
  job.sessions->offer(job.camera, job.location_base, std::move(job.offer),
                      [self](WebAnswer answer) {
                        asio::post(self->state_.io(), [self, answer = std::move(answer)]() mutable {
                          self->send(Served{std::move(answer)});
                        });
                      });
}

void HttpConnection::send(Served served) {
  const bool keep_alive = delivery_.keep_alive && !served.close;
  auto response = response_of(std::move(served));
  response->keep_alive(keep_alive);
  // A HEAD answer keeps the Content-Length of the body it leaves out.
  if (delivery_.head) response->body().clear();
  // The write's limit is the deadline's, on the bytes the client takes, not one on the whole
  // answer: a large snapshot may take a slow reader longer than kWriteTimeout.
  stream_.tcp().expires_never();
  auto self = shared_from_this();
  deadline_.waiting([self] { self->stream_.close(); });
  http::async_write(stream_, *response,
                    [self, response, keep_alive](const boost::system::error_code& ec, std::size_t) {
                      self->deadline_.done();
                      if (ec) return;
                      if (keep_alive) return self->read_request();
                      self->stream_.tcp().expires_after(kLingerTime);
                      self->stream_.async_shutdown_send([self] { self->linger(); });
                    });
}

std::shared_ptr<HeavyWork::Place> HttpConnection::admit(HeavyWork::Kind kind) {
  // A client that is gone already (no peer address) gets no place: nobody would read its answer.
  boost::system::error_code gone;
  const auto peer = stream_.socket().remote_endpoint(gone);
  if (gone) return nullptr;
  return state_.heavy().admit(kind, peer.address().to_string());
}

void HttpConnection::download(std::unique_ptr<DownloadSource> source) {
  auto place = admit(HeavyWork::Kind::kDownload);
  if (!place) return send(busy_answer(HeavyWork::Kind::kDownload));
  // The download's calls come from the heavy pool; they reach the connection only while it
  // lives (a download does not keep its connection).
  std::weak_ptr<HttpConnection> weak = shared_from_this();
  asio::io_context& io = state_.io();
  download_ = std::make_shared<Download>(
      state_.heavy(), std::move(place), std::move(source), delivery_.head,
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
  const bool body = streamed(answer) && !delivery_.head;
  chunked_ = streamed(answer) && http11_ && !has_length(answer);
  out_ = {head_of(answer, chunked_)};
  if (!streamed(answer) && !delivery_.head) out_.push_back(std::move(answer.body));
  write_out(!body);
}

void HttpConnection::write_download() {
  if (gone_ || writing_) return;
  Download::Taken taken = download_->take();
  if (taken.pieces.empty()) {
    if (taken.failed) {
      log_error("web", "%s is cut short: %s", what_.c_str(), taken.failed->c_str());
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
  asio::async_write(stream_, buffers,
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
  stream_.async_read_some(asio::buffer(discard_),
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
  stream_.close();
}

void HttpConnection::finish() {
  if (gone_) return;
  auto self = shared_from_this();
  // Over TLS the close_notify says that the download is whole, which matters where the
  // connection's end delimits it.
  stream_.async_shutdown_send([self] {});
  // read_until_gone() sees the client close; a client that does not is closed after kLingerTime.
  delay_.expires_after(kLingerTime);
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
