// An answer of the web server made away from its thread (a recording's, the events'): its status,
// type, body and more header fields, which the connection sends.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hub {

struct WebAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;  // more header fields
};

}  // namespace hub
