// From a BGR picture to the datagrams on the wire, byte for byte. The expected bytes are worked
// out here from the format's definition (word layout, byte order, payload offsets), not by the
// sender's own code.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sender/picture.h"
#include "sender/test_pattern.h"
#include "wire/frame_packer.h"
#include "wire/wire_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The RGB565 word of one BGR pixel: the top 5, 6 and 5 bits of red, green and blue.
std::uint16_t word_of(const cv::Vec3b& bgr) {
  return static_cast<std::uint16_t>(((bgr[2] >> 3) << 11) | ((bgr[1] >> 2) << 5) | (bgr[0] >> 3));
}

// The frame bytes of a 160x120 picture: rows top to bottom, each word low byte first.
Bytes expected_frame(const cv::Mat& picture) {
  Bytes frame;
  for (int y = 0; y < wire::FRAME_ROWS; ++y) {
    for (int x = 0; x < wire::FRAME_COLS; ++x) {
      const std::uint16_t word = word_of(picture.at<cv::Vec3b>(y, x));
      frame.push_back(static_cast<std::uint8_t>(word & 0xff));
      frame.push_back(static_cast<std::uint8_t>(word >> 8));
    }
  }
  return frame;
}

// Full slice k carries frame bytes [k * payload, (k + 1) * payload); the last slice the next
// LAST_PAYLOAD_BYTES at most; each behind one header byte.
std::vector<Bytes> expected_datagrams(const Bytes& frame, std::size_t payload,
                                      std::uint8_t header) {
  std::vector<Bytes> datagrams;
  for (int k = 0; k < wire::SLICE_COUNT; ++k) {
    const std::size_t begin = static_cast<std::size_t>(k) * payload;
    const std::size_t end = k < wire::FULL_SLICE_COUNT
                                ? begin + payload
                                : std::min(begin + wire::LAST_PAYLOAD_BYTES, frame.size());
    Bytes d{header};
    d.insert(d.end(), frame.begin() + static_cast<long>(begin),
             frame.begin() + static_cast<long>(end));
    datagrams.push_back(d);
  }
  return datagrams;
}

cv::Mat solid(const cv::Vec3b& bgr) {
  return cv::Mat(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
}

// Every pixel different in all three channels, with low bits set, so that any shift, swap of
// bytes or wrong rounding shows.
cv::Mat gradient() {
  cv::Mat picture(wire::FRAME_ROWS, wire::FRAME_COLS, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y)
    for (int x = 0; x < picture.cols; ++x)
      picture.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<std::uint8_t>(x + 7), static_cast<std::uint8_t>(2 * y + 3),
                    static_cast<std::uint8_t>(x + y * 3));
  return picture;
}

struct PackCase {
  std::string name;
  std::function<cv::Mat()> picture;
  std::size_t payload;
  std::uint8_t header;
  Bytes first_payload_bytes;  // written out by hand from the word layout
};

void PrintTo(const PackCase& c, std::ostream* out) { *out << c.name; }

class SenderPacking : public ::testing::TestWithParam<PackCase> {};

TEST_P(SenderPacking, DatagramsAreByteExact) {
  const PackCase& c = GetParam();
  const cv::Mat picture = c.picture();
  const sender::Frame frame = sender::to_frame(picture);
  ASSERT_EQ(frame, expected_frame(picture));

  wire::PackedFrame packed;
  packed.pack(frame.data(), wire::PackOptions{c.payload, c.header});
  const auto expected = expected_datagrams(expected_frame(picture), c.payload, c.header);
  for (int k = 0; k < wire::SLICE_COUNT; ++k) {
    const Bytes got(packed.data(k), packed.data(k) + packed.length(k));
    ASSERT_EQ(got, expected[static_cast<std::size_t>(k)]) << "datagram " << k;
  }
  const Bytes start(packed.data(0) + 1, packed.data(0) + packed.length(0));
  const std::size_t n = std::min(start.size(), c.first_payload_bytes.size());
  EXPECT_EQ(
      Bytes(start.begin(), start.begin() + static_cast<long>(n)),
      Bytes(c.first_payload_bytes.begin(), c.first_payload_bytes.begin() + static_cast<long>(n)));
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, SenderPacking,
    ::testing::Values(
        PackCase{"Red",
                 [] {
                   return solid({0, 0, 255});
                 },
                 1000,
                 0,
                 {0x00, 0xF8}},
        PackCase{"Green",
                 [] {
                   return solid({0, 255, 0});
                 },
                 1000,
                 0,
                 {0xE0, 0x07}},
        PackCase{"Blue",
                 [] {
                   return solid({255, 0, 0});
                 },
                 1000,
                 0,
                 {0x1F, 0x00}},
        PackCase{"White",
                 [] {
                   return solid({255, 255, 255});
                 },
                 1000,
                 0,
                 {0xFF, 0xFF}},
        // 0x84 0x82 0x86 keep only their top bits: red 10000, green 100000, blue 10000.
        PackCase{"LowBitsCut",
                 [] {
                   return solid({0x86, 0x82, 0x84});
                 },
                 1000,
                 0,
                 {0x10, 0x84}},
        // First pixel: blue 7, green 3, red 0 -> all below one step: word 0.
        PackCase{"Gradient", gradient, 1000, 0, {0x00, 0x00}},
        PackCase{"GradientHeader255", gradient, 1000, 255, {}},
        // 38 x 500 + 400: bytes from 19400 on are not sent.
        PackCase{"GradientPayload500", gradient, 500, 0xA5, {}},
        // A payload that ends mid-word: the next slice starts with a high byte.
        PackCase{"GradientPayload999", gradient, 999, 1, {}},
        // Full slices carry the header byte alone; the last slice the frame's first 400 bytes.
        PackCase{"GradientPayload0", gradient, 0, 9, {}}),
    [](const auto& p) { return p.param.name; });

TEST(SenderPicture, SolidPatternSendsItsWordExactly) {
  for (const int word : {0x0000, 0xF800, 0x07E0, 0x001F, 0xFFFF, 0x1234, 0xA5C3}) {
    sender::Pattern pattern{sender::Pattern::Kind::solid, static_cast<std::uint16_t>(word)};
    const sender::Frame frame = sender::to_frame(sender::draw_pattern(pattern, 0));
    for (std::size_t i = 0; i < frame.size(); i += 2)
      ASSERT_EQ(frame[i] | frame[i + 1] << 8, word) << std::hex << word << " at byte " << i;
  }
}

TEST(SenderPicture, FittingLetterboxesAndKeepsTheAspect) {
  // 320x120 (8:3) becomes 160x60 centred: rows 30..89, black above and below.
  cv::Mat wide(120, 320, CV_8UC3, cv::Scalar(0, 0, 255));
  wide(cv::Rect(160, 0, 160, 120)).setTo(cv::Scalar(255, 0, 0));
  const cv::Mat fitted = sender::fit_picture(wide);
  ASSERT_EQ(fitted.size(), cv::Size(wire::FRAME_COLS, wire::FRAME_ROWS));
  EXPECT_EQ(cv::countNonZero(fitted.rowRange(0, 30).reshape(1)), 0);
  EXPECT_EQ(cv::countNonZero(fitted.rowRange(90, 120).reshape(1)), 0);
  EXPECT_EQ(fitted.at<cv::Vec3b>(30, 0), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(fitted.at<cv::Vec3b>(89, 78), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(fitted.at<cv::Vec3b>(60, 159), cv::Vec3b(255, 0, 0));

  // A tall grey picture: pillarboxed, grey becomes equal BGR channels.
  const cv::Mat tall(300, 100, CV_8UC1, cv::Scalar(200));
  const cv::Mat pillar = sender::fit_picture(tall);
  EXPECT_EQ(pillar.at<cv::Vec3b>(60, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(pillar.at<cv::Vec3b>(60, 80), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(pillar.at<cv::Vec3b>(0, 80), cv::Vec3b(200, 200, 200));

  // 4:3 fills the frame.
  const cv::Mat large(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
  EXPECT_EQ(cv::norm(sender::fit_picture(large), solid({10, 20, 30}), cv::NORM_INF), 0);
}

TEST(SenderPicture, PatternsParseAndMove) {
  EXPECT_FALSE(sender::parse_pattern("solid:0x"));
  EXPECT_FALSE(sender::parse_pattern("solid:F800"));
  EXPECT_FALSE(sender::parse_pattern("solid:0x1G"));
  EXPECT_FALSE(sender::parse_pattern("Bars"));
  EXPECT_EQ(sender::parse_pattern("solid:0xf8")->word, 0xF8);

  for (const char* moving : {"gradient", "counter"}) {
    const auto pattern = *sender::parse_pattern(moving);
    const cv::Mat a = sender::draw_pattern(pattern, 5), b = sender::draw_pattern(pattern, 6);
    EXPECT_GT(cv::norm(a, b, cv::NORM_L1), 0) << moving << " does not move";
    EXPECT_EQ(cv::norm(a, sender::draw_pattern(pattern, 5), cv::NORM_L1), 0) << moving;
  }
  const cv::Mat bars = sender::draw_pattern(*sender::parse_pattern("bars"), 0);
  const cv::Vec3b colours[] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                               {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(bars.at<cv::Vec3b>(0, 20 * i), colours[i]) << "bar " << i;
    EXPECT_EQ(bars.at<cv::Vec3b>(119, 20 * i + 19), colours[i]) << "bar " << i;
  }
}

}  // namespace
