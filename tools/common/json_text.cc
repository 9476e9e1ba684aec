/*
 * Builds JSON text as strings, with array elements going through the same escaping as single
 * strings.
 */
#include "common/json_text.h"

#include <cstdio>

namespace tool {

std::string fixed(double value, int decimals) {
  // snprintf cuts a result longer than 63 characters.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes would otherwise compare below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
      result += escaped;
    } else {
      result += c;
    }
  }
  return result + "\"";
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string list = "[";
  // Size 1 is the bare bracket, so the first element gets no comma.
  for (const std::string& text : texts) list += (list.size() > 1 ? "," : "") + quoted(text);
  return list + "]";
}

}  // namespace tool
