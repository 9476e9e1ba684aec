/*
 * Reads a frame's words in both byte orders and compares how much neighbouring colours differ.
 * roughness makes both averages in one pass over the same pixel pairs, and judge_byte_order weighs
 * them against each other and against a floor. Neither keeps state, so a verdict is about one
 * frame alone.
 */
#include "probe/byte_order.h"

#include <cstdlib>

#include "wire/pixel.h"
#include "wire/wire_format.h"

namespace probe {
namespace {

int step(const wire::Colour& a, const wire::Colour& b) {
  return std::abs(a.blue - b.blue) + std::abs(a.green - b.green) + std::abs(a.red - b.red);
}

// One reading is "far smoother" when its steps are less than half the other's and the other's
// are more than a faint texture: dithering or sensor noise alone decides nothing.
constexpr double kRatio = 2.0;
constexpr double kMinimumRoughness = 6.0;

}  // namespace

Roughness roughness(const std::uint8_t* frame) {
  using wire::FRAME_COLS;
  using wire::FRAME_ROWS;
  auto word = [frame](int row, int col, bool swapped) {
    const std::uint8_t* p = frame + 2 * (row * FRAME_COLS + col);
    return static_cast<std::uint16_t>(swapped ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
  };
  long long sums[2] = {0, 0};
  long long pairs = 0;
  for (int row = 0; row < FRAME_ROWS; ++row) {
    for (int col = 0; col < FRAME_COLS; ++col) {
      for (int swapped = 0; swapped < 2; ++swapped) {
        const wire::Colour here = wire::colour_of(word(row, col, swapped != 0));
        if (col + 1 < FRAME_COLS)
          sums[swapped] += step(here, wire::colour_of(word(row, col + 1, swapped != 0)));
        if (row + 1 < FRAME_ROWS)
          sums[swapped] += step(here, wire::colour_of(word(row + 1, col, swapped != 0)));
      }
      // A pair is counted from its left or upper pixel, so the last column and row add fewer: a 2
      // x 2 frame would have 4 pairs.
      pairs += (col + 1 < FRAME_COLS) + (row + 1 < FRAME_ROWS);
    }
  }
  return {static_cast<double>(sums[0]) / static_cast<double>(pairs),
          static_cast<double>(sums[1]) / static_cast<double>(pairs)};
}

ByteOrder judge_byte_order(const Roughness& r) {
  // With 20 as sent, 8 swapped gives kSwapped (20 > 16), but 12 swapped gives kCannotTell (20 <
  // 24).
  if (r.as_sent > kMinimumRoughness && r.as_sent > kRatio * r.swapped) return ByteOrder::kSwapped;
  if (r.swapped > kMinimumRoughness && r.swapped > kRatio * r.as_sent) return ByteOrder::kRight;
  return ByteOrder::kCannotTell;
}

}  // namespace probe
