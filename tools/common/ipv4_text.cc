#include "common/ipv4_text.h"

namespace tool {
namespace {

// A decimal number of 1 to `digits` digits without leading zeros, at most `largest`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::size_t digits,
                                           std::uint32_t largest) {
  // A leading zero would read as octal to inet_aton and to users who know it.
  if (text.empty() || text.size() > digits || (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > largest) return std::nullopt;
  return value;
}

// A number as inet_aton reads one part of an address: hexadecimal after "0x", octal after a
// leading 0, else decimal; at most `largest`.
std::optional<std::uint32_t> parse_any_base(std::string_view text, std::uint32_t largest) {
  std::uint32_t base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    std::uint32_t digit = 16;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > largest) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4_any_form(std::string_view text) {
  // One to four parts; the last fills the bytes the others leave ("10.5": 10 and 0.0.5).
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
      const int bytes_left = 4 - part;
      const std::uint32_t largest =
          bytes_left == 4 ? 0xffffffffu : (std::uint32_t{1} << (8 * bytes_left)) - 1;
      const auto last = parse_any_base(text, largest);
      if (!last) return std::nullopt;
      return bytes_left == 4 ? *last : address << (8 * bytes_left) | *last;
    }
    const auto value = parse_any_base(text.substr(0, dot), 255);
    if (!value) return std::nullopt;
    address = address << 8 | *value;
    text.remove_prefix(dot + 1);
  }
  return std::nullopt;  // a fifth part
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all the text left: "1.2.3.4.5" leaves "4.5", whose dot parse_decimal
    // rejects.
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto value = parse_decimal(text.substr(0, dot), 3, 255);
    if (!value) return std::nullopt;
    address = address << 8 | *value;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return address;
}

std::optional<net::Endpoint> parse_ipv4_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  const auto address = parse_ipv4(text.substr(0, colon));
  if (!address) return std::nullopt;
  if (colon == std::string_view::npos) return net::Endpoint{*address, 0};
  const auto port = parse_decimal(text.substr(colon + 1), 5, 65535);
  if (!port || *port == 0) return std::nullopt;
  return net::Endpoint{*address, static_cast<std::uint16_t>(*port)};
}

}  // namespace tool
