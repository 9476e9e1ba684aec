/*
 * Turns two parts of an HTTP request into decisions, without keeping any state. A target becomes a
 * WebRoute by exact comparison of its path, first with the fixed paths and then with the camera
 * pattern. An Authorization value goes through the base64 decoder and is split into two fields for
 * Credentials to match. Input that fits no form ends as kNotFound or false.
 */
#include "hub/web_request.h"

#include <cctype>

#include "hub/hub_options.h"

namespace hub {

WebRoute route_of(std::string_view target) {
  using Kind = WebRoute::Kind;
  // Without a '?' find returns npos, which substr takes as the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") return {Kind::kPage, {}};
  if (path == "/live") return {Kind::kLive, {}};
  if (path == "/cameras.json") return {Kind::kCamerasJson, {}};
  if (path == "/stream.mjpg") return {Kind::kMjpeg, {}};
  if (path == "/snapshot.png") return {Kind::kSnapshotPng, {}};
  if (path == "/snapshot.jpg") return {Kind::kSnapshotJpeg, {}};
  constexpr std::string_view kCamera = "/camera/";
  if (path.substr(0, kCamera.size()) != kCamera) return {};
  const std::string_view rest = path.substr(kCamera.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string id(rest.substr(0, slash));
  // "x/a/b" splits at its first slash into id "x" and file "a/b", which equals no name below.
  if (!valid_camera_name(id)) return {};
  const std::string_view file = rest.substr(slash + 1);
  if (file == "stream.mjpg") return {Kind::kMjpeg, id};
  if (file == "snapshot.png") return {Kind::kSnapshotPng, id};
  if (file == "snapshot.jpg") return {Kind::kSnapshotJpeg, id};
  return {};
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
      // Counts as six zero bits, so that the last group still fills 24 bits: "QQ==" yields 'A' and
      // two zero bytes, which the final resize removes.
      ++padding;
      value = 0;
    } else
      return false;
    if (padding > 0 && c != '=') return false;
    bits = (bits << 6) | static_cast<unsigned>(value);
    if (++count == 4) {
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

bool authorised(const Credentials& credentials, std::string_view authorization) {
  constexpr std::string_view kBasic = "Basic ";
  if (authorization.size() < kBasic.size()) return false;
  for (std::size_t i = 0; i < kBasic.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
        std::tolower(static_cast<unsigned char>(kBasic[i])))
      return false;
  std::string decoded;
  if (!decode_base64(authorization.substr(kBasic.size()), decoded)) return false;
  // The first colon ends the name, so a password may hold colons: "ann:a:b" gives "ann" and "a:b".
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view both(decoded);
  return credentials.match(both.substr(0, colon), both.substr(colon + 1));
}

}  // namespace hub
