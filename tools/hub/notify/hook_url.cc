/*
 * Turns the text of --on-event and --telegram-api into a HookUrl, or throws a tool::UsageError
 * that quotes the option's text and says what is wrong. parse_hook_url() reads the prefix that
 * picks the form and leaves the URL itself to parse_http_url(). A Telegram receiver takes two
 * calls: parse_hook_url() sets its chat alone, and telegram_api() must then fill in host, port and
 * target before anything can be sent.
 */
#include "hub/notify/hook_url.h"

#include <cctype>

#include "common/ipv4_text.h"
#include "common/tool_error.h"
#include "hub/access/web_access.h"

namespace hub {

namespace {

// "http[s]://HOST[:PORT][/PATH]" into `url`; `refuse` makes the error.
template <class Refuse>
void parse_http_url(const std::string& text, HookUrl& url, const Refuse& refuse) {
  // The scheme, whatever its case.
  std::string lower = text.substr(0, 8);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url.tls = lower.rfind("https://", 0) == 0;
  if (!url.tls && lower.rfind("http://", 0) != 0)
    throw refuse("is not an http[s]://HOST[:PORT]/PATH URL");
  url.port = url.tls ? 443 : 80;
  const std::size_t scheme = url.tls ? 8 : 7;
  const auto path = text.find('/', scheme);
  const std::string authority = text.substr(scheme, path - scheme);
  url.target = path != std::string::npos ? text.substr(path) : "/";
  if (authority.find('@') != std::string::npos)
    throw refuse("carries a user name, which the hub does not send");
  if (!authority.empty() && authority[0] == '[')
    throw refuse("names an IPv6 address, which the hub does not reach: give an IPv4 address");
  const auto colon = authority.find(':');
  url.host = authority.substr(0, colon);
  if (!tool::parse_ipv4(url.host) && !valid_host_name(url.host))
    throw refuse("has no host the hub can reach (an IPv4 address or a host name)");
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    long value = 0;
    for (const char c : port) {
      // The size is checked before the next digit is added, so a long row of digits stops the loop
      // instead of overflowing. "65536" gets through the loop and is refused below, as is an empty
      // port, whose value stays 0.
      if (c < '0' || c > '9' || value > 65535) {
        value = 0;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) throw refuse("has no port from 1 to 65535 after the ':'");
    url.port = static_cast<std::uint16_t>(value);
  }
  for (const char c : url.target)
    if (c <= ' ' || c > '~' || c == '#')
      throw refuse("has a path with a space, a '#' or a character outside printable ASCII");
}

bool valid_chat(const std::string& chat) {
  if (chat.size() > 1 && chat[0] == '@') {
    for (std::size_t i = 1; i < chat.size(); ++i)
      if (!std::isalnum(static_cast<unsigned char>(chat[i])) && chat[i] != '_') return false;
    return chat.size() <= 33;
  }
  // A lone "-" is refused because it leaves no digits; the limit of 20 characters counts the sign.
  const std::size_t digits = !chat.empty() && chat[0] == '-' ? 1 : 0;
  if (chat.size() == digits || chat.size() > 20) return false;
  for (std::size_t i = digits; i < chat.size(); ++i)
    if (chat[i] < '0' || chat[i] > '9') return false;
  return true;
}

}  // namespace

HookUrl parse_hook_url(const std::string& text) {
  const auto refuse = [&text](const std::string& why) {
    return tool::UsageError("--on-event: \"" + text + "\" " + why);
  };
  HookUrl url;
  url.text = text;
  if (text.rfind("telegram:", 0) == 0) {
    url.form = HookForm::kTelegram;
    url.chat = text.substr(9);
    if (!valid_chat(url.chat))
      throw refuse(
          "names no Telegram chat: give its id (digits, a leading - for a group) or a "
          "channel's @name");
    return url;
  }
  std::string rest = text;
  if (text.rfind("ntfy:", 0) == 0) {
    url.form = HookForm::kNtfy;
    rest = text.substr(5);
  }
  parse_http_url(rest, url, refuse);
  return url;
}

void telegram_api(HookUrl& url, const std::string& api, const std::string& token) {
  const auto refuse = [&api](const std::string& why) {
    return tool::UsageError("--telegram-api: \"" + api + "\" " + why);
  };
  // This sets tls, host, port and target and leaves the receiver's text and chat as they were. The
  // target must still be "/" here, because the bot's path replaces it at the end.
  parse_http_url(api, url, refuse);
  if (url.target != "/") throw refuse("has a path: give the server alone");
  // A bot's token is its id, a colon and letters, digits, - and _.
  const auto colon = token.find(':');
  // The colon needs something on both sides: ":abc" and "123:" are refused. The characters allowed
  // below leave out '/', so the token stays a single step of the path.
  bool valid = colon != std::string::npos && colon > 0 && colon + 1 < token.size();
  for (const char c : token)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '-' && c != '_')
      valid = false;
  if (!valid)
    throw tool::UsageError(
        "--telegram-token-file: its first line is no bot token (ID:KEY, as BotFather gives it)");
  url.target = "/bot" + token + "/sendPhoto";
}

}  // namespace hub
