# Writes the page into the C++ header OUTPUT as hub::page_html(), so that the program carries its
# page and reads no file at run time. INPUT is the page's markup; each line of it that reads
# `@include NAME` is replaced by the file NAME beside it (its styles, the parts of its script), so
# that the hub still serves one page in one answer. PAGE (the whole page, as served) is written
# too. Run with cmake -P.
file(READ "${INPUT}" page)
get_filename_component(folder "${INPUT}" DIRECTORY)
string(REGEX MATCHALL "@include [A-Za-z0-9_.-]+\n" includes "${page}")
foreach(line IN LISTS includes)
  string(REGEX REPLACE "@include ([A-Za-z0-9_.-]+)\n" "\\1" name "${line}")
  file(READ "${folder}/${name}" part)
  string(REPLACE "${line}" "${part}" page "${page}")
endforeach()
if(page MATCHES "@include")
  message(FATAL_ERROR "${INPUT}: an @include that names no file of the page")
endif()
file(WRITE "${PAGE}.tmp" "${page}")
file(COPY_FILE "${PAGE}.tmp" "${PAGE}" ONLY_IF_DIFFERENT)
file(REMOVE "${PAGE}.tmp")

file(READ "${PAGE}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(([^,]+,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Made from tools/hub/web/page/ by embed_page.cmake at build time; do not edit.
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
