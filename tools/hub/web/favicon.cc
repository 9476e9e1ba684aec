#include "hub/web/favicon.h"

namespace hub {

std::string_view favicon_svg() {
  // A camera's frame of four pixels in the page's colours: live green, the accent blue, the
  // motion red and the panel's grey.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 12\">"
         "<rect width=\"8\" height=\"6\" fill=\"#4cc38a\"/>"
         "<rect x=\"8\" width=\"8\" height=\"6\" fill=\"#7aa7ff\"/>"
         "<rect y=\"6\" width=\"8\" height=\"6\" fill=\"#e0645c\"/>"
         "<rect x=\"8\" y=\"6\" width=\"8\" height=\"6\" fill=\"#2c2e31\"/></svg>";
}

}  // namespace hub
