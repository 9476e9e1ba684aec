/*
 * Splits the text at its first '=' and tests the URL by its characters alone, so nothing is looked
 * up or connected; every refusal quotes the whole text given.
 */
#include "hub/push/push_target.h"

#include "common/tool_error.h"

namespace hub {

PushTarget parse_push(const std::string& text) {
  const auto refuse = [&text](const std::string& why) {
    return tool::UsageError("--push: \"" + text + "\" " + why);
  };
  PushTarget target;
  target.text = text;
  const auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0)
    throw refuse("is not ID=URL (a camera's address or name, then the server's URL)");
  target.camera = text.substr(0, equals);
  target.url = text.substr(equals + 1);
  target.srt = target.url.rfind("srt://", 0) == 0;
  if (!target.srt && target.url.rfind("rtmp://", 0) != 0 && target.url.rfind("rtmps://", 0) != 0)
    throw refuse("has no rtmp://, rtmps:// or srt:// URL after the '='");
  const auto host = target.url.find("://") + 3;
  if (host >= target.url.size() || target.url[host] == '/' || target.url[host] == ':')
    throw refuse("names no server");
  for (const char c : target.url)
    if (c <= ' ' || c > '~')
      throw refuse("has a URL with a space or a character outside printable ASCII");
  return target;
}

}  // namespace hub
