// Built-in test pictures, drawn per frame so that moving ones show that frames keep arriving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace sender {

struct Pattern {
  enum class Kind { bars, gradient, counter, solid };
  Kind kind = Kind::bars;
  std::uint16_t word = 0;  // for solid: the RGB565 word of every pixel
};

// "bars", "gradient", "counter" or "solid:0xRRRR" (1 to 4 hex digits); nothing for anything else.
std::optional<Pattern> parse_pattern(const std::string& text);

// The 160x120 BGR picture of frame `index` (counted from 0):
// - bars: eight upright bars of 20 columns, left to right white, yellow, cyan, green, magenta,
//   red, blue, black; the same in every frame.
// - gradient: red rises from left to right and green from top to bottom; the red ramp scrolls
//   left by 4 levels a frame and blue is its opposite.
// - counter: the frame number in white on black, above a white marker that steps one column a
//   frame along the bottom row band.
// - solid: every pixel shows `word` exactly.
cv::Mat draw_pattern(const Pattern& pattern, std::uint64_t index);

}  // namespace sender
