/*
 * Builds a throwaway certificate chain by running the openssl command, and hashes a certificate's
 * public key. Files are what links the steps: each takes a path without its ending, and a later
 * step finds the key, request or certificate under it. So the constructor, which makes the root
 * and signs the intermediate with it, has to finish before issue() can sign for a server.
 */
#include "support/test_certificate.h"

#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "support/command.h"
#include "support/temp_folder.h"

namespace testing_support {
namespace {

const std::string kOpenssl = "/usr/bin/openssl";

void run(const std::vector<std::string>& argv) {
  const CommandResult result = run_command(argv);
  if (result.status != 0)
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed (" + std::to_string(result.status) +
                             "): " + result.err);
}

// A key and a signing request for `subject` at `base`.key and `base`.csr.
void request(const std::string& base, const std::string& subject) {
  // -nodes leaves the key unencrypted, so that no step stops to ask for a passphrase.
  run({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", base + ".key", "-out", base + ".csr", "-subj", subject});
  ::chmod((base + ".key").c_str(), 0600);
}

// `base`.csr signed by the authority `ca` (its .pem and .key) with the extensions `extensions`,
// into `base`.pem.
void sign(const std::string& base, const std::string& ca, const std::string& extensions) {
  write_bytes(base + ".ext", extensions);
  // -CAcreateserial makes the authority's serial number file when there is none, so its first
  // signature needs no preparation.
  run({kOpenssl, "x509", "-req", "-in", base + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
       "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem"});
}

}  // namespace

TestAuthority::TestAuthority(std::string folder) : folder_(std::move(folder)) {
  const std::string root = folder_ + "/root";
  run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", root + ".key", "-out", root + ".pem", "-days", "2", "-subj",
       "/CN=frame-hub test root"});
  root_ = root + ".pem";
  const std::string middle = folder_ + "/intermediate";
  request(middle, "/CN=frame-hub test intermediate");
  // With pathlen:0 the intermediate may sign servers' certificates but no further authority.
  sign(middle, root,
       "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n");
}

// Issuing one `name` twice replaces the first files; the names root and intermediate are taken by
// the authorities' own.
ServerCertificate TestAuthority::issue(const std::string& name) const {
  const std::string base = folder_ + "/" + name;
  request(base, "/CN=" + name);
  sign(base, folder_ + "/intermediate",
       "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  // The server sends the intermediate after its own: the client knows only the root.
  write_bytes(base + ".pem", file_bytes(base + ".pem") + file_bytes(folder_ + "/intermediate.pem"));
  return {base + ".pem", base + ".key"};
}

std::string spki_sha256(const std::string& certificate) {
  const CommandResult result = run_command(
      {"/bin/sh", "-c",
       kOpenssl + " x509 -in '" + certificate + "' -pubkey -noout | " + kOpenssl +
           " pkey -pubin -outform der | " + kOpenssl + " dgst -sha256 -binary | base64"});
  if (result.status != 0 || result.out.empty())
    throw std::runtime_error("the certificate's key hash: " + result.err);
  // A SHA-256 digest is 32 bytes, so 44 base64 characters remain once the line end is cut.
  return result.out.substr(0, result.out.find('\n'));
}

}  // namespace testing_support
