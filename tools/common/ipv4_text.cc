/*
 * Reads typed addresses strictly: one digit parser bounds both the four address parts and the
 * port, and the endpoint parser splits at the first colon and gives the left side to the address
 * parser. A part that fails empties the whole result.
 */
#include "common/ipv4_text.h"

namespace tool {
namespace {

// A decimal number of 1 to `digits` digits, at most `largest`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::size_t digits,
                                           std::uint32_t largest) {
  // The digit limit also keeps the sum below from overflowing. Leading zeros pass and count as
  // decimal, so "010" is 10.
  if (text.empty() || text.size() > digits) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > largest) return std::nullopt;
  return value;
}

}  // namespace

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
