// The byte-order judgement on frames as the sender makes them: test patterns and pictures, sent
// the right way and byte-swapped; and the colours it measures.
#include "probe/byte_order.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "picture/convert_frame.h"
#include "sender/picture.h"
#include "sender/test_pattern.h"
#include "support/pictures.h"
#include "wire/pixel.h"
#include "wire/wire_format.h"

namespace {

using probe::ByteOrder;

struct Case {
  std::string name;
  cv::Mat (*picture)();
  ByteOrder as_sent;  // the judgement on the frame as sent; swapped frames must get the opposite
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

cv::Mat pattern(sender::Pattern::Kind kind, std::uint16_t word = 0, std::uint64_t index = 5) {
  return sender::draw_pattern(sender::Pattern{kind, word}, index);
}

ByteOrder opposite(ByteOrder order) {
  switch (order) {
    case ByteOrder::kRight:
      return ByteOrder::kSwapped;
    case ByteOrder::kSwapped:
      return ByteOrder::kRight;
    case ByteOrder::kCannotTell:
      break;
  }
  return ByteOrder::kCannotTell;
}

class ByteOrderJudgement : public ::testing::TestWithParam<Case> {};

TEST_P(ByteOrderJudgement, NamesSwappedFramesAndOnlyThem) {
  const Case& c = GetParam();
  sender::Frame frame = sender::to_frame(sender::fit_picture(c.picture()));
  const probe::Roughness right = probe::roughness(frame.data());
  sender::swap_bytes(frame);
  const probe::Roughness swapped = probe::roughness(frame.data());
  std::printf("%s: roughness %.1f as sent, %.1f swapped\n", c.name.c_str(), right.as_sent,
              right.swapped);
  EXPECT_EQ(probe::judge_byte_order(right), c.as_sent);
  EXPECT_EQ(probe::judge_byte_order(swapped), opposite(c.as_sent));
  // Swapping the bytes only exchanges the two readings.
  EXPECT_DOUBLE_EQ(swapped.as_sent, right.swapped);
  EXPECT_DOUBLE_EQ(swapped.swapped, right.as_sent);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ByteOrderJudgement,
    ::testing::Values(
        Case{"Gradient", [] { return pattern(sender::Pattern::Kind::gradient); },
             ByteOrder::kRight},
        Case{"Picture1", [] { return testing_support::natural_picture(1); }, ByteOrder::kRight},
        Case{"Picture2", [] { return testing_support::natural_picture(2); }, ByteOrder::kRight},
        Case{"Picture3", [] { return testing_support::natural_picture(3); }, ByteOrder::kRight},
        // Flat colours and sharp edges between them look as smooth either way.
        Case{"Bars", [] { return pattern(sender::Pattern::Kind::bars); }, ByteOrder::kCannotTell},
        Case{"Counter", [] { return pattern(sender::Pattern::Kind::counter); },
             ByteOrder::kCannotTell},
        Case{"SolidRed", [] { return pattern(sender::Pattern::Kind::solid, 0xF800); },
             ByteOrder::kCannotTell},
        // Noise is rough either way.
        Case{"Noise",
             [] {
               cv::Mat noise(120, 160, CV_8UC3);
               cv::randu(noise, 0, 256);
               return noise;
             },
             ByteOrder::kCannotTell}),
    [](const auto& p) { return p.param.name; });

// The judgement measures colours as the viewer shows them: the shared expansion of a word is the
// viewer's own conversion, for every word.
TEST(PixelColour, IsWhatTheViewerShowsForEveryWord) {
  constexpr int kPixels = wire::FRAME_ROWS * wire::FRAME_COLS;
  cv::Mat rimg = picture::new_frame_image();
  picture::ShowBuffers buffers;
  for (int first = 0; first < 0x10000; first += kPixels) {
    for (int i = 0; i < kPixels; ++i) {
      const auto word = static_cast<std::uint16_t>((first + i) & 0xffff);
      rimg.data[2 * i] = static_cast<std::uint8_t>(word & 0xff);
      rimg.data[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    picture::convert_and_scale_by(1, rimg, buffers);
    for (int i = 0; i < kPixels && first + i < 0x10000; ++i) {
      const wire::Colour c = wire::colour_of(static_cast<std::uint16_t>(first + i));
      ASSERT_EQ(buffers.bgr.at<cv::Vec3b>(i / wire::FRAME_COLS, i % wire::FRAME_COLS),
                cv::Vec3b(c.blue, c.green, c.red))
          << std::hex << first + i;
    }
  }
}

}  // namespace
