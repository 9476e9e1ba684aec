// The one user name and password that guard the hub's HTTP and RTSP servers when asked for.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace hub {

// Kept as fixed-size digests only: comparing them takes the same time whatever the lengths of
// the given and the expected user name and password.
class Credentials {
 public:
  Credentials(std::string_view user, std::string_view password);

  // Whether `user` and `password` are these, in a time that depends on neither their lengths
  // nor where they differ, so that timing answers tells a client nothing about the password.
  bool match(std::string_view user, std::string_view password) const noexcept;

  // Whether `base64` (the token of a Basic Authorization header, HTTP's or RTSP's) is strict
  // standard base64 of "USER:PASSWORD" that match().
  bool match_basic(std::string_view base64) const;

  using Digest = std::array<unsigned char, 20>;

 private:
  Digest user_;
  Digest password_;
};

// A digest of `text` (SHA-1, from Boost.Beast, which the web server has wherever it builds).
Credentials::Digest digest_of(std::string_view text) noexcept;

// The bytes that standard base64 `text` stands for, with its padding and nothing else (no line
// breaks, spaces or URL-safe letters); false when it is not that.
bool decode_base64(std::string_view text, std::string& out);

// "USER:PASSWORD": the user is everything before the first colon (not empty), the password
// everything after it (not empty, may hold colons). Throws tool::UsageError otherwise.
Credentials parse_credentials(const std::string& text);

// The first line of the file at `path` (without its line break), parsed as above; a file keeps
// the password out of the process list. Throws tool::UsageError, naming the path and the system's
// message, when it cannot be read.
Credentials read_credentials_file(const std::string& path);
// The first line of the file at `path` as it is (a token), not empty; throws tool::UsageError as
// above.
std::string read_secret_line(const std::string& path);
// The same line as it is, checked, for a client that must send it (MQTT).
std::string read_credentials_line(const std::string& path);
// "USER:PASSWORD" into its user and password, checked as parse_credentials() does.
std::pair<std::string, std::string> split_credentials(const std::string& text);

// A warning when users other than the file's owner may read or change the file at `path` (as ssh
// checks its keys), naming the file, what they could learn (`secret`: "the password", "the
// private key") and `chmod 600`; empty when only the owner may, and always on Windows, whose
// access lists say who may.
std::string secret_file_warning(const std::string& path, const std::string& secret);
// The same for a file of credentials: its password.
std::string credentials_file_warning(const std::string& path);

// Whether two digests are equal, looking at every byte whatever they hold.
bool equal_in_constant_time(const Credentials::Digest& a, const Credentials::Digest& b) noexcept;

// Whether an Authorization header's value is Basic credentials that `credentials` match.
bool authorised(const Credentials& credentials, std::string_view authorization);

}  // namespace hub
