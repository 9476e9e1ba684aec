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

bool decode_base64(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  unsigned bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else if (c == '=' && i + 2 >= text.size()) {
      ++padding;
      value = 0;
    } else
      return false;
    if (padding > 0 && c != '=') return false;
    bits = (bits << 6) | static_cast<unsigned>(value);
    if (++count == 4) {
      // Padding stands for bits that are zero: one text for each value.
      if ((padding == 1 && (bits & 0xffu) != 0) || (padding == 2 && (bits & 0xffffu) != 0))
        return false;
      out.push_back(static_cast<char>((bits >> 16) & 0xff));
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  out.resize(out.size() - padding);
  return true;
}

bool Credentials::match_basic(std::string_view base64) const {
  std::string decoded;
  const bool ok = [&] {
    if (!decode_base64(base64, decoded)) return false;
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    const std::string_view both(decoded);
    return this->match(both.substr(0, colon), both.substr(colon + 1));
  }();
  // A guess may be the password: it is not left in freed memory.
  volatile char* bytes = decoded.data();
  for (std::size_t i = 0; i < decoded.size(); ++i) bytes[i] = 0;
  return ok;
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
