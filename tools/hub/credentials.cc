#include "hub/credentials.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/command_line.h"

namespace hub {

bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept {
  // Every byte of the longer string is looked at whatever the content; only the lengths, which
  // a client can learn anyway, change the time.
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

bool Credentials::match(std::string_view other_user,
                        std::string_view other_password) const noexcept {
  // Both are compared, so that a wrong user name takes as long as a wrong password.
  const bool user_ok = equal_in_constant_time(user, other_user);
  const bool password_ok = equal_in_constant_time(password, other_password);
  return user_ok & password_ok;
}

Credentials parse_credentials(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw tool::UsageError("credentials must be USER:PASSWORD, neither empty");
  return Credentials{text.substr(0, colon), text.substr(colon + 1)};
}

Credentials read_credentials_file(const std::string& path) {
  std::ifstream file(path);
  if (!file)
    throw tool::UsageError("cannot read the credentials file " + path + ": " +
                           std::strerror(errno));
  std::string line;
  std::getline(file, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  try {
    return parse_credentials(line);
  } catch (const tool::UsageError& e) {
    throw tool::UsageError(path + ": " + e.what());
  }
}

}  // namespace hub
