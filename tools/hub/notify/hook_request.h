// What an event is sent as, in each receiver's form (hook_url.h): the request line's method and
// target, its header fields and its body. Pure, so that every form is tested without sockets.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hub/notify/hook_url.h"

namespace hub {

struct HookRequest {
  std::string method = "POST";
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // Content-Type among them
  std::string body;
};

// What a person reads of an event: its title ("Motion: yard") and its line.
struct AlertText {
  std::string title;
  std::string message;
  std::string file_name;  // of the picture, without characters that any system refuses
};

// `json`: the event as the JSON form sends it; `jpeg`: its picture, or empty when it has none
// (ntfy then gets the message alone, Telegram a text message); `token`: ntfy's access token, or
// empty.
HookRequest hook_request(const HookUrl& url, const std::string& json, const AlertText& text,
                         const std::string& jpeg, const std::string& token);

}  // namespace hub
