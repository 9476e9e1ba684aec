// Certificates made for a test with the openssl command: a root authority that clients are told
// to trust, an intermediate one under it, and servers' certificates that the intermediate signs,
// served with their chain as a server of a real authority's certificate serves it.
#pragma once

#include <string>

namespace testing_support {

struct ServerCertificate {
  std::string chain;  // PEM: the certificate, then the intermediate authority's
  std::string key;    // PEM private key, readable by its owner alone
};

class TestAuthority {
 public:
  // A new root and intermediate authority in `folder` (which must exist). Throws
  // std::runtime_error with openssl's message when a step fails.
  explicit TestAuthority(std::string folder);

  // The root's certificate, the one file a client trusts (curl --cacert, s_client -CAfile).
  const std::string& root() const { return root_; }
  // A certificate for localhost and 127.0.0.1 whose subject's common name is `name`, in
  // `name`.pem and `name`.key of the folder.
  ServerCertificate issue(const std::string& name) const;

 private:
  std::string folder_;
  std::string root_;
};

// The base64 SHA-256 of the public key of the certificate at `certificate` (the first in the
// file), as Chromium's --ignore-certificate-errors-spki-list takes it.
std::string spki_sha256(const std::string& certificate);

}  // namespace testing_support
