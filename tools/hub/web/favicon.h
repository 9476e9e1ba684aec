// The page's icon, an SVG drawn here: a browser asks for one with every page it loads.
#pragma once

#include <string_view>

namespace hub {

std::string_view favicon_svg();

}  // namespace hub
