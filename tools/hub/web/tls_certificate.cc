#include "hub/web/tls_certificate.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <openssl/ssl.h>

#include "common/tool_error.h"
#include "hub/access/credentials.h"
#include "hub/base/log.h"

namespace hub {
namespace {

namespace ssl = boost::asio::ssl;

// A certificate chain or a key is a few kilobytes; a file far larger is not one.
constexpr std::streamsize kMostBytes = 1 << 20;

// TLS 1.2's ciphers for a client without TLS 1.3: key exchange with forward secrecy and
// authenticated encryption only (TLS 1.3's own suites are all such).
const char* const kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The file's bytes; `option` names it in the error.
std::string read_pem(const std::string& option, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(option + " " + path + ": " + std::strerror(errno));
  std::string text;
  text.resize(static_cast<std::size_t>(kMostBytes) + 1);
  file.read(text.data(), kMostBytes + 1);
  if (file.bad()) throw std::runtime_error(option + " " + path + ": " + std::strerror(errno));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > static_cast<std::size_t>(kMostBytes))
    throw std::runtime_error(option + " " + path + ": larger than 1 MiB, no PEM file");
  // OpenSSL's own word for a file without PEM text is "PEM lib".
  if (text.find("-----BEGIN ") == std::string::npos)
    throw std::runtime_error(option + " " + path + ": no PEM text in it (-----BEGIN ...)");
  return text;
}

std::shared_ptr<ssl::context> context_from(const std::string& cert_path,
                                           const std::string& key_path) {
  const std::string chain = read_pem("--tls-cert", cert_path);
  const std::string key = read_pem("--tls-key", key_path);
  try {
    return tls_server_context(chain, key);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " (" + cert_path + ", " + key_path + ")");
  }
}

void warn_of_key(const std::string& key_path) {
  const std::string warning = secret_file_warning(key_path, "the private key");
  if (!warning.empty()) log_warning("web", "%s", warning.c_str());
}

}  // namespace

std::shared_ptr<ssl::context> tls_server_context(const std::string& chain_pem,
                                                 const std::string& key_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  boost::system::error_code ec;
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    throw std::runtime_error("TLS: SSL_CTX_set_min_proto_version failed");
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1)
    throw std::runtime_error("TLS: SSL_CTX_set_cipher_list failed");
  // An encrypted key would make OpenSSL ask for its passphrase on the terminal; it gets none.
  context->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });
  if (context->use_certificate_chain(boost::asio::buffer(chain_pem), ec))
    throw std::runtime_error("--tls-cert: no PEM certificate chain: " + ec.message());
  // OpenSSL checks here that the key is the certificate's ("key values mismatch").
  if (context->use_private_key(boost::asio::buffer(key_pem), ssl::context::pem, ec) ||
      SSL_CTX_check_private_key(native) != 1)
    throw std::runtime_error(
        "--tls-key: " + (ec ? ec.message() : std::string("not the certificate's key")) +
        " (the certificate's unencrypted PEM private key is needed)");
  return context;
}

TlsCertificate::TlsCertificate(std::string cert_path, std::string key_path)
    : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {
  try {
    current_ = context_from(cert_path_, key_path_);
  } catch (const std::runtime_error& e) {
    throw tool::UsageError(e.what());
  }
  warn_of_key(key_path_);
}

bool TlsCertificate::load() {
  try {
    current_ = context_from(cert_path_, key_path_);
  } catch (const std::runtime_error& e) {
    log_error("web", "the certificate is not renewed, the one before is served: %s", e.what());
    return false;
  }
  warn_of_key(key_path_);
  log_info("web", "serving the certificate read again from %s", cert_path_.c_str());
  return true;
}

}  // namespace hub
