#include "hub/notify/http_post.h"

#include <cstdio>
#include <memory>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include "common/build_version.h"

namespace hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The answer's status line and header fields: more is no answer a hook gives.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

std::string lower_message(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

class Post : public std::enable_shared_from_this<Post> {
 public:
  Post(asio::io_context& io, const HookUrl& url, std::string body,
       std::chrono::milliseconds deadline, std::function<void(PostOutcome)> done)
      : url_(url),
        deadline_(deadline),
        resolver_(io),
        socket_(io),
        timer_(io),
        done_(std::move(done)) {
    request_.method(http::verb::post);
    request_.target(url.target);
    request_.version(11);
    request_.set(http::field::host,
                 url.port == 80 ? url.host : url.host + ":" + std::to_string(url.port));
    request_.set(http::field::user_agent, std::string("frame-hub/") + tool::kProjectVersion);
    request_.set(http::field::content_type, "application/json");
    request_.set(http::field::connection, "close");
    request_.body() = std::move(body);
    request_.prepare_payload();
    parser_.header_limit(kHeaderLimit);
  }

  void start() {
    auto self = shared_from_this();
    timer_.expires_after(deadline_);
    timer_.async_wait([self](const boost::system::error_code& ec) {
      if (ec || self->finished_) return;
      self->timed_out_ = true;
      self->resolver_.cancel();
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
    resolver_.async_resolve(
        url_.host, std::to_string(url_.port),
        [self](const boost::system::error_code& ec, const tcp::resolver::results_type& found) {
          if (ec) return self->finish(ec);
          asio::async_connect(
              self->socket_, found,
              [self](const boost::system::error_code& connected, const tcp::endpoint&) {
                if (connected) return self->finish(connected);
                self->send();
              });
        });
  }

 private:
  void send() {
    auto self = shared_from_this();
    http::async_write(socket_, request_, [self](const boost::system::error_code& ec, std::size_t) {
      if (ec) return self->finish(ec);
      http::async_read_header(
          self->socket_, self->buffer_, self->parser_,
          [self](const boost::system::error_code& read, std::size_t) { self->finish(read); });
    });
  }

  void finish(const boost::system::error_code& ec) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    PostOutcome outcome;
    const auto seconds = std::chrono::duration<double>(deadline_).count();
    if (timed_out_) {
      char text[64];
      std::snprintf(text, sizeof text, "no answer within %g s", seconds);
      outcome.failure = text;
    } else if (ec) {
      outcome.failure = lower_message(ec);
    } else {
      const unsigned status = parser_.get().result_int();
      if (status / 100 == 3)
        outcome.failure = "answered " + std::to_string(status) +
                          ", a redirect, which the hub does "
                          "not follow";
      else if (status / 100 != 2)
        outcome.failure = "answered " + std::to_string(status);
    }
    // Told before the connection closes, so that a receiver that sees it close sees the hub's
    // verdict said.
    done_(std::move(outcome));
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  const HookUrl url_;
  const std::chrono::milliseconds deadline_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  http::response_parser<http::empty_body> parser_;
  std::function<void(PostOutcome)> done_;
  bool finished_ = false;
  bool timed_out_ = false;
};

}  // namespace

void post_json(asio::io_context& io, const HookUrl& url, std::string body,
               std::chrono::milliseconds deadline, std::function<void(PostOutcome)> done) {
  std::make_shared<Post>(io, url, std::move(body), deadline, std::move(done))->start();
}

}  // namespace hub
