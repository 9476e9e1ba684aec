# Writes the page at INPUT into the C++ header OUTPUT as hub::page_html(), so that the program
# carries its page and reads no file at run time. Run with cmake -P.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(([^,]+,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Made from tools/hub/web/page.html by embed_page.cmake at build time; do not edit.
#pragma once

#include <string_view>

namespace hub {

inline std::string_view page_html() {
  static const unsigned char bytes[] = {
${bytes}0};
  return std::string_view(reinterpret_cast<const char*>(bytes), ${length});
}

}  // namespace hub
")
# Touching the header only when it changed keeps what includes it from rebuilding.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
