// A receiver that --on-event takes: a URL of plain HTTP or HTTPS to a host (an IPv4 address or a
// DNS name), a port and a path, in one of the forms the receivers speak. Pure, so that every form
// is tested without sockets.
#pragma once

#include <cstdint>
#include <string>

namespace hub {

enum class HookForm {
  kJson,      // URL: the event as JSON, POSTed at its start and at its end
  kNtfy,      // ntfy:URL: the event's picture PUT to an ntfy topic at its start
  kTelegram,  // telegram:CHAT: the event's picture sent to a Telegram chat (Bot API sendPhoto)
};

struct HookUrl {
  // As given, for the hub's lines; never a secret (a Telegram bot's token is in `target` alone).
  std::string text;
  HookForm form = HookForm::kJson;
  bool tls = false;  // https://
  std::string host;
  std::uint16_t port = 80;
  std::string target = "/";  // the path and query, as the request line carries it
  std::string chat;          // Telegram's chat id
};

// "[ntfy:]http[s]://HOST[:PORT][/PATH]" or "telegram:CHAT": HOST an IPv4 address or a host name
// (web_access.h), PORT 1 to 65535 (80 or 443 by default), PATH printable ASCII without spaces or
// '#', CHAT a chat id (digits, a leading '-') or a channel's @name. Throws tool::UsageError
// naming what is wrong: user names and IPv6 addresses are refused as unsupported. A Telegram
// receiver's host, port and target come from telegram_api().
HookUrl parse_hook_url(const std::string& text);

// Points a Telegram receiver at `api` ("https://api.telegram.org", or a Bot API server of one's
// own) with the bot's `token`. Throws tool::UsageError when either is wrong.
void telegram_api(HookUrl& url, const std::string& api, const std::string& token);

}  // namespace hub
