/*
 * Builds the request that carries one event to a receiver, in the form its URL asks for.
 * hook_request() switches on that form: JSON passes through as it came, Telegram goes to
 * telegram(), which picks an upload or a text message by whether there is a picture, and ntfy
 * leaves the switch for the code below it. No state is kept between calls, so equal arguments give
 * equal requests.
 */
#include "hub/notify/hook_request.h"

#include <cstdio>

#include "common/json_text.h"

namespace hub {
namespace {

// A boundary that the parts do not contain: a longer one for each time it does.
std::string boundary_for(const std::vector<std::string>& parts) {
  // The suffixes add up: "frame-hub-part" is followed by "frame-hub-part-0", then
  // "frame-hub-part-0-1". Each try is longer than the one before, so the search ends at the latest
  // when the boundary outgrows the parts.
  std::string boundary = "frame-hub-part";
  for (unsigned n = 0;; ++n) {
    bool clear = true;
    for (const std::string& part : parts) clear = clear && part.find(boundary) == std::string::npos;
    if (clear) return boundary;
    char more[16];
    std::snprintf(more, sizeof more, "-%u", n);
    boundary += more;
  }
}

HookRequest telegram(const HookUrl& url, const AlertText& text, const std::string& jpeg) {
  HookRequest request;
  const std::string caption = text.title + "\n" + text.message;
  // Without a picture only the last step of the path changes: "/botID:KEY/sendPhoto" is cut at its
  // last '/' and becomes "/botID:KEY/sendMessage".
  if (jpeg.empty()) {
    // sendMessage beside sendPhoto, on the same bot.
    request.target = url.target.substr(0, url.target.rfind('/')) + "/sendMessage";
    request.fields.emplace_back("Content-Type", "application/json");
    request.body =
        "{\"chat_id\":" + tool::quoted(url.chat) + ",\"text\":" + tool::quoted(caption) + "}";
    return request;
  }
  request.target = url.target;
  const std::string boundary = boundary_for({url.chat, caption, jpeg});
  const auto part = [&](const std::string& name, const std::string& head,
                        const std::string& value) {
    // `head` follows the name's closing quote directly, so it has to bring its own "; " and may go
    // on with further header lines, as the photo's does.
    request.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
                    head + "\r\n\r\n" + value + "\r\n";
  };
  part("chat_id", "", url.chat);
  part("caption", "", caption);
  part("photo", "; filename=\"" + text.file_name + "\"\r\nContent-Type: image/jpeg", jpeg);
  request.body += "--" + boundary + "--\r\n";
  request.fields.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  return request;
}

}  // namespace

HookRequest hook_request(const HookUrl& url, const std::string& json, const AlertText& text,
                         const std::string& jpeg, const std::string& token) {
  HookRequest request;
  switch (url.form) {
    case HookForm::kJson:
      request.target = url.target;
      request.fields.emplace_back("Content-Type", "application/json");
      request.body = json;
      return request;
    case HookForm::kTelegram:
      return telegram(url, text, jpeg);
    case HookForm::kNtfy:
      break;
  }
  // ntfy: the picture is the body, an attachment, and the words ride in the header.
  request.method = "PUT";
  request.target = url.target;
  request.fields.emplace_back("Title", text.title);
  request.fields.emplace_back("Message", text.message);
  request.fields.emplace_back("Tags", "camera");
  if (!token.empty()) request.fields.emplace_back("Authorization", "Bearer " + token);
  if (jpeg.empty()) {
    request.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
    request.body = text.message;
  } else {
    request.fields.emplace_back("Filename", text.file_name);
    request.fields.emplace_back("Content-Type", "image/jpeg");
    request.body = jpeg;
  }
  return request;
}

}  // namespace hub
