/*
 * Carries one request to a receiver and judges the answer. send_request() picks a Post over a
 * plain socket or over a TLS stream, and each step's handler starts the next: resolve, connect,
 * secure(), send(), then the answer's header. A timer runs beside them from the start, and the
 * steps' failures and the answer alike end in finish(), which calls `done` and closes the
 * connection. The handlers share the Post's members without a lock, so they count on a single
 * thread running the io_context.
 */
#include "hub/notify/http_post.h"

#include <cstdio>
#include <memory>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include "common/build_version.h"
#include "common/ipv4_text.h"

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
  // Only the first letter changes, so that "Connection refused" can stand after a colon in a line;
  // 32 is the distance from a capital to its small letter in ASCII.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// OpenSSL's reason for the last failure of the calling thread, and its queue emptied.
std::string openssl_reason() {
  // The queue is emptied after the read, so that a later failure on this thread is not given a
  // reason left over from this one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return code != 0 ? text : "unknown reason";
}

// The handshake's check of the receiver's name (or address) against its certificate, and the
// name it is asked for (SNI).
bool expect_name(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
  // An address is compared with the certificate's IP addresses, not its DNS names, and no SNI is
  // sent for it, since SNI carries host names only.
  if (tool::parse_ipv4(host)) return X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0) == 1 &&
         SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

using TlsSocket = asio::ssl::stream<tcp::socket>;

// One request's state from start to end. Its handlers each hold a shared_ptr to it, so it lives as
// long as an operation or the timer is pending and needs no other owner.
template <class Stream>
class Post : public std::enable_shared_from_this<Post<Stream>> {
 public:
  template <class... StreamArguments>
  Post(asio::io_context& io, const HookUrl& url, HookRequest request,
       std::chrono::milliseconds deadline, std::function<void(PostOutcome)> done,
       StreamArguments&... stream)
      : url_(url),
        deadline_(deadline),
        resolver_(io),
        socket_(io, stream...),
        timer_(io),
        done_(std::move(done)) {
    request_.method_string(request.method);
    request_.target(request.target);
    request_.version(11);
    const std::uint16_t usual = url.tls ? 443 : 80;
    request_.set(http::field::host,
                 url.port == usual ? url.host : url.host + ":" + std::to_string(url.port));
    request_.set(http::field::user_agent, std::string("frame-hub/") + tool::kProjectVersion);
    // set() replaces a field of the same name, so the request's fields win over those set above,
    // and the "close" below wins over them.
    for (const auto& [name, value] : request.fields) request_.set(name, value);
    request_.set(http::field::connection, "close");
    request_.body() = std::move(request.body);
    // Comes after the body is in place, because it works out Content-Length from it.
    request_.prepare_payload();
    parser_.header_limit(kHeaderLimit);
  }

  // A shared_ptr must own the Post already, so the constructor cannot call this. The timer is
  // armed before the resolve, so that the deadline covers the name's lookup too.
  void start() {
    auto self = this->shared_from_this();
    timer_.expires_after(deadline_);
    timer_.async_wait([self](const boost::system::error_code& ec) {
      // A cancelled wait arrives with an error. finished_ is checked as well, because a timer that
      // has already expired may have its handler queued, where cancel() no longer reaches it.
      if (ec || self->finished_) return;
      // Set before the close: the pending operation then fails as aborted, and finish() must
      // already know to say "no answer within 3 s" instead of that error's text.
      self->timed_out_ = true;
      self->resolver_.cancel();
      boost::system::error_code ignored;
      self->lowest().close(ignored);
    });
    resolver_.async_resolve(
        url_.host, std::to_string(url_.port),
        [self](const boost::system::error_code& ec, const tcp::resolver::results_type& found) {
          if (ec) return self->finish(ec);
          asio::async_connect(
              self->lowest(), found,
              [self](const boost::system::error_code& connected, const tcp::endpoint&) {
                if (connected) return self->finish(connected);
                self->secure();
              });
        });
  }

 private:
  tcp::socket& lowest() { return beast::get_lowest_layer(socket_); }

  void secure() {
    if constexpr (std::is_same_v<Stream, TlsSocket>) {
      // Has to be set before the handshake, which makes the check. On failure finish() gets an
      // empty error code, and failure_ alone carries the reason.
      if (!expect_name(socket_.native_handle(), url_.host)) {
        failure_ = "cannot check the receiver's name: " + openssl_reason();
        return finish({});
      }
      auto self = this->shared_from_this();
      socket_.async_handshake(asio::ssl::stream_base::client,
                              [self](const boost::system::error_code& ec) {
                                if (ec) return self->finish(ec);
                                self->send();
                              });
    } else {
      send();
    }
  }

  void send() {
    auto self = this->shared_from_this();
    http::async_write(socket_, request_, [self](const boost::system::error_code& ec, std::size_t) {
      if (ec) return self->finish(ec);
      http::async_read_header(
          self->socket_, self->buffer_, self->parser_,
          [self](const boost::system::error_code& read, std::size_t) { self->finish(read); });
    });
  }

  // The first call decides and later ones return at once, which keeps `done` to a single call. The
  // causes are tried from the most telling down: failure_, the deadline, the operation's error,
  // and only then the status, which means something only when the header was read.
  void finish(const boost::system::error_code& ec) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    PostOutcome outcome;
    const auto seconds = std::chrono::duration<double>(deadline_).count();
    if (!failure_.empty()) {
      outcome.failure = failure_;
    } else if (timed_out_) {
      char text[64];
      std::snprintf(text, sizeof text, "no answer within %g s", seconds);
      outcome.failure = text;
    } else if (ec) {
      outcome.failure = lower_message(ec);
      // OpenSSL's reason says which check the receiver's certificate failed.
      if (ec.category() == asio::error::get_ssl_category()) {
        // Decided at compile time, because a plain socket's native_handle() is no SSL* and this
        // would not compile for it.
        if constexpr (std::is_same_v<Stream, TlsSocket>) {
          const long verified = SSL_get_verify_result(socket_.native_handle());
          if (verified != X509_V_OK)
            outcome.failure = std::string("the receiver's certificate is not trusted: ") +
                              X509_verify_cert_error_string(verified);
        }
      }
    } else {
      // The whole-number division gives the class of the answer: 204 gives 2 and leaves `failure`
      // empty, 302 gives 3 and is named a redirect, 500 gives 5 and is reported as it is.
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
    lowest().close(ignored);
  }

  const HookUrl url_;
  const std::chrono::milliseconds deadline_;
  tcp::resolver resolver_;
  Stream socket_;
  asio::steady_timer timer_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  http::response_parser<http::empty_body> parser_;
  std::function<void(PostOutcome)> done_;
  std::string failure_;  // found before any call failed
  bool finished_ = false;
  bool timed_out_ = false;
};

}  // namespace

asio::ssl::context hook_tls(const std::string& ca_file) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  SSL_CTX* native = tls.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    throw std::runtime_error("SSL_CTX_set_min_proto_version: " + openssl_reason());
  if (SSL_CTX_set_default_verify_paths(native) != 1)
    throw std::runtime_error("SSL_CTX_set_default_verify_paths: " + openssl_reason());
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(native, ca_file.c_str(), nullptr) != 1)
    throw std::runtime_error("--on-event-ca " + ca_file + ": " + openssl_reason());
  // Without SSL_VERIFY_PEER a client's handshake would go on even when the certificate's check
  // failed.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return tls;
}

void send_request(asio::io_context& io, asio::ssl::context& tls, const HookUrl& url,
                  HookRequest request, std::chrono::milliseconds deadline,
                  std::function<void(PostOutcome)> done) {
  if (url.tls)
    std::make_shared<Post<TlsSocket>>(io, url, std::move(request), deadline, std::move(done), tls)
        ->start();
  else
    std::make_shared<Post<tcp::socket>>(io, url, std::move(request), deadline, std::move(done))
        ->start();
}

}  // namespace hub
