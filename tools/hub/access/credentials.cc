/*
 * Checks a client's user name and password against one expected pair, and loads such pairs from
 * text or files. A header value goes through authorised(), which strips the scheme, then
 * match_basic(), which decodes and splits the token, then match(), which compares digests. Bad
 * input while loading throws tool::UsageError, whereas a bad header just gives false. The warnings
 * about readable files come from the file's mode bits.
 */
#include "hub/access/credentials.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

#include <boost/beast/core/detail/sha1.hpp>

#include "common/command_line.h"

namespace hub {

Credentials::Digest digest_of(std::string_view text) noexcept {
  namespace sha1 = boost::beast::detail;
  sha1::sha1_context context;
  // The context needs init, update and finish in this order; finish writes straight into the
  // digest, whose size the assertion ties to SHA-1's.
  sha1::init(context);
  sha1::update(context, text.data(), text.size());
  Credentials::Digest digest;
  static_assert(std::tuple_size<Credentials::Digest>::value == sha1::sha1_context::digest_size);
  sha1::finish(context, digest.data());
  return digest;
}

bool equal_in_constant_time(const Credentials::Digest& a, const Credentials::Digest& b) noexcept {
  // Differing bits are gathered with OR instead of returning at the first mismatch: 0x41 against
  // 0x43 leaves 0x02, and no later byte can clear it.
  unsigned difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned>(a[i] ^ b[i]);
  return difference == 0;
}

Credentials::Credentials(std::string_view user, std::string_view password)
    : user_(digest_of(user)), password_(digest_of(password)) {}

bool Credentials::match(std::string_view user, std::string_view password) const noexcept {
  // Both are compared, so that a wrong user name takes as long as a wrong password.
  const bool user_ok = equal_in_constant_time(user_, digest_of(user));
  const bool password_ok = equal_in_constant_time(password_, digest_of(password));
  // Both results exist by now, and & joins them without the short circuit of &&.
  return user_ok & password_ok;
}

// Each group of four characters fills 24 bits, written out as three bytes. On false, `out` may
// still hold the groups decoded before the fault; an empty text is valid and gives no bytes.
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
    // After the first '=' only another may follow, so "AB=C" is refused.
    if (padding > 0 && c != '=') return false;
    bits = (bits << 6) | static_cast<unsigned>(value);
    // "QQ==" gives 0x410000, whose low 16 bits are zero, so it passes; "QR==" gives 0x411000 and
    // is refused, since it would decode to the same byte.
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
  // Padding was pushed as zero bytes: "QQ==" wrote three bytes, and dropping two leaves "A".
  out.resize(out.size() - padding);
  return true;
}

bool Credentials::match_basic(std::string_view base64) const {
  std::string decoded;
  // The early returns stay inside the lambda, so that each of them still reaches the overwriting
  // below.
  const bool ok = [&] {
    if (!decode_base64(base64, decoded)) return false;
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    const std::string_view both(decoded);
    return this->match(both.substr(0, colon), both.substr(colon + 1));
  }();
  // A guess may be the password: it is not left in freed memory.
  volatile char* bytes = decoded.data();
  // Writing through volatile keeps the compiler from dropping stores to a string that is not read
  // again.
  for (std::size_t i = 0; i < decoded.size(); ++i) bytes[i] = 0;
  return ok;
}

std::pair<std::string, std::string> split_credentials(const std::string& text) {
  const std::size_t colon = text.find(':');
  // "cam:a:b" splits into "cam" and "a:b"; "cam:" and ":a" are refused.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw tool::UsageError("credentials must be USER:PASSWORD, neither empty");
  return {text.substr(0, colon), text.substr(colon + 1)};
}

Credentials parse_credentials(const std::string& text) {
  const auto [user, password] = split_credentials(text);
  return Credentials{user, password};
}

Credentials read_credentials_file(const std::string& path) {
  return parse_credentials(read_credentials_line(path));
}

std::string read_secret_line(const std::string& path) {
  std::ifstream file(path);
  if (!file)
    throw tool::UsageError("cannot read the credentials file " + path + ": " +
                           std::strerror(errno));
  std::string line;
  std::getline(file, line);
  // getline removes only the '\n', so a file with CRLF line ends would otherwise add '\r' to the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw tool::UsageError(path + ": its first line is empty");
  return line;
}

std::string read_credentials_line(const std::string& path) {
  const std::string line = read_secret_line(path);
  try {
    // Called only for its check; the result is dropped, and the catch puts the path before the
    // message.
    split_credentials(line);
  } catch (const tool::UsageError& e) {
    throw tool::UsageError(path + ": " + e.what());
  }
  return line;
}

std::string credentials_file_warning(const std::string& path) {
  return secret_file_warning(path, "the password");
}

std::string secret_file_warning(const std::string& path, const std::string& secret) {
#ifdef _WIN32
  // Windows keeps who may read a file in its access list: the C library's mode bits copy the
  // owner's to everyone and would warn about every file.
  (void)path;
  (void)secret;
  return {};
#else
  struct stat status {};
  if (stat(path.c_str(), &status) != 0)
    return "cannot check who may read " + path + ": stat: " + std::strerror(errno);
  // Any group or other bit counts, write and execute included: 0600 passes, 0640 warns.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
  return path + " may be read or changed by other users, who could learn " + secret +
         "; chmod 600 " + path;
#endif
}

bool authorised(const Credentials& credentials, std::string_view authorization) {
  constexpr std::string_view kBasic = "Basic ";
  if (authorization.size() < kBasic.size()) return false;
  for (std::size_t i = 0; i < kBasic.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
        std::tolower(static_cast<unsigned char>(kBasic[i])))
      return false;
  // "basic dTpw" hands on "dTpw", which decodes to "u:p". A second space would stay in the token
  // and fail the decoding.
  return credentials.match_basic(authorization.substr(kBasic.size()));
}

}  // namespace hub
