// The web server's certificate and key for TLS (--tls-cert, --tls-key; Linux): read from their
// PEM files at start and again whenever load() is called (SIGHUP), so that a renewed
// certificate is served to the next connection without a restart. Connections already open keep
// the pair they began with.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>

namespace hub {

class TlsCertificate {
 public:
  // Reads the pair. Throws tool::UsageError, naming the file and what is wrong, when it cannot
  // be served; warns when others may read the key.
  TlsCertificate(std::string cert_path, std::string key_path);

  // Reads the files again. A pair that cannot be served is refused: the error is said in one
  // line and the pair before it is kept. Whether the new pair is served.
  bool load();
  // The pair a new connection is served with; shared with the connections that use it.
  std::shared_ptr<boost::asio::ssl::context> current() const { return current_; }

 private:
  std::string cert_path_;
  std::string key_path_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

// A TLS server's context for the certificate chain and key given as PEM text: TLS 1.2 and 1.3
// only, TLS 1.2 with forward-secret AEAD ciphers only, no renegotiation, no compression, and no
// question for a passphrase (an encrypted key is refused). Throws std::runtime_error saying
// which of the two is wrong.
std::shared_ptr<boost::asio::ssl::context> tls_server_context(const std::string& chain_pem,
                                                              const std::string& key_pem);

}  // namespace hub
