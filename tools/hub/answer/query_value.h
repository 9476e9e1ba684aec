// A request target's query, as the answers made away from the web server's thread read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hub {

// The value of `name` in the query of `target` ("/x?from=...&to=..."), %XX decoded; nullopt
// when it is not there.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

}  // namespace hub
