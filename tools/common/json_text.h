// Numbers and strings as the tools write them into JSON: one wording for the probe's reports and
// the hub's /cameras.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tool {

// `value` with exactly `decimals` digits after the point ("12.500"), as printf's %.*f.
std::string fixed(double value, int decimals);

// `text` as a JSON string, quotes included: quotes, backslashes and control characters escaped;
// other bytes, UTF-8 included, kept as they are.
std::string quoted(std::string_view text);

// `texts` as a JSON array of strings, each quoted().
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace tool
