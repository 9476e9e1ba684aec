// One HTTP connection until it asks for a stream or the WebSocket: reads requests and answers
// them, then hands its socket to an MJPEG or live client.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "hub/answer/download.h"
#include "hub/answer/heavy_work.h"
#include "hub/answer/web_answer.h"
#include "hub/base/client_slots.h"
#include "hub/web/client_socket.h"
#include "hub/web/client_stream.h"
#include "hub/web/routes.h"
#include "hub/web/web_request.h"

namespace hub {

class WebState;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(WebState& state, ClientStream stream, std::unique_ptr<ClientSlots::Slot> slot);
  // A download still being made ends at its next step.
  ~HttpConnection();

  // Over TLS the handshake first, within kHeadTimeout (a client that starts one and stalls holds
  // its slot no longer); then the requests.
  void start();
  void read_request();
  // A connection past --max-clients (or its address's share, ClientSlots): answered 503 and closed
  // before this returns, so that a flood of them holds no descriptor.
  static void refuse(const WebState& state, boost::asio::ip::tcp::socket socket);
  // Writes `served` without waiting, reads away what the client sent and closes the sending half.
  static void answer_at_once(boost::asio::ip::tcp::socket& socket, Served served);

 private:
  using Request = HttpRequest;

  void on_request(const boost::system::error_code& ec);
  // The body of a request that takes one, into body_parser_; then handle().
  void read_body();
  // Carries out what decide() (routes.h) made of the request.
  void handle(Request request, std::string_view body = {});
  // Sends an answer whole, as delivery_ says.
  void send(Served served);
  void linger();
  // An answer made on the heavy pool by `make`, then sent on the server's thread.
  void answer_on_heavy_pool(std::function<Served()> make);
  // Answered when the WebRTC sessions have made the answer (within a few seconds); the
  // connection meanwhile waits without reading.
  void offer_whep(WhepJob job);
  // A place on the heavy pool for this client's job; null past its bounds.
  std::shared_ptr<HeavyWork::Place> admit(HeavyWork::Kind kind);

  // A download (download.h): its head, then its body as it is made, chunked for an HTTP/1.1
  // client unless its length is known, else delimited by the connection's end, which follows
  // every download. Meanwhile the connection reads only to learn that the client has gone.
  void download(std::unique_ptr<DownloadSource> source);
  void write_download_head(WebAnswer answer);
  void write_download();
  // Writes out_; then ends the connection when `last`, else writes what the download made next.
  void write_out(bool last);
  void read_until_gone();
  // The client has gone or stopped reading, or the download failed: the connection closes at
  // once and the download ends.
  void cut();
  // The download is written whole: the connection closes once the client has, or kLingerTime
  // has passed.
  void finish();

  WebState& state_;
  ClientStream stream_;
  // Watches an answer's write: a client that takes no byte of it for kWriteTimeout is cut, one
  // that reads slowly but steadily gets all of it however long that takes.
  WriteDeadline deadline_;
  std::unique_ptr<ClientSlots::Slot> slot_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  // A request that takes_body() (routes.h), its head read by parser_, then its body by this.
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> body_parser_;
  std::array<char, 512> discard_{};
  boost::asio::steady_timer delay_;  // a download's end waits on it
  bool http11_ = true;               // the request's version is 1.1 or later
  Delivery delivery_;                // how the answer to the request being answered goes out

  // The download being sent, if any.
  std::shared_ptr<Download> download_;
  std::string what_;  // the request's target, for what is said of it
  bool chunked_ = false;
  bool writing_ = false;
  bool gone_ = false;
  std::vector<std::string> out_;  // what is being written
};

}  // namespace hub
