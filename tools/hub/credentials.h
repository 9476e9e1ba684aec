// The one user name and password that guard the hub's HTTP and RTSP servers when asked for.
#pragma once

#include <string>
#include <string_view>

namespace hub {

struct Credentials {
  std::string user;
  std::string password;

  // Whether `user` and `password` are these, in a time that does not depend on where they
  // differ, so that a client cannot find the password a byte at a time by timing answers.
  bool match(std::string_view other_user, std::string_view other_password) const noexcept;

  // Whether `base64` (the token of a Basic Authorization header, HTTP's or RTSP's) is strict
  // standard base64 of "USER:PASSWORD" that match().
  bool match_basic(std::string_view base64) const;
};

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

// Whether two strings are equal, in a time that depends only on their lengths.
bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace hub
