/*
 * Draws test images from a seed, stores them and finds them again inside a larger image. The
 * generator starts from the seed alone, so a test program can draw the same picture again instead
 * of keeping it. The search accepts no difference at all, so the picture must reach the image
 * unscaled and without lossy compression.
 */
#include "support/pictures.h"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace testing_support {

cv::Mat natural_picture(int seed) {
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  cv::Mat picture(120, 160, CV_8UC3);
  const cv::Vec3d from(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
  const cv::Vec3d to(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
  for (int y = 0; y < picture.rows; ++y)
    for (int x = 0; x < picture.cols; ++x) {
      // Runs from 0 at the top left to (159 + 119) / 280 = 0.993 at the bottom right, so the blend
      // stays between the two colours.
      const double t = (x + y) / 280.0;
      const cv::Vec3d c = from * (1 - t) + to * t;
      picture.at<cv::Vec3b>(y, x) =
          cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]),
                    cv::saturate_cast<uchar>(c[2]));
    }
  for (int i = 0; i < 8; ++i)
    cv::circle(picture, {rng.uniform(0, 160), rng.uniform(0, 120)}, rng.uniform(8, 40),
               cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
               cv::FILLED, cv::LINE_AA);
  cv::GaussianBlur(picture, picture, cv::Size(0, 0), 2.5);
  return picture;
}

std::string write_picture(const cv::Mat& picture, const std::string& folder,
                          const std::string& name) {
  const std::string path = folder + "/" + name;
  if (!cv::imwrite(path, picture)) throw std::runtime_error("cannot write " + path);
  return path;
}

cv::Rect find_exactly(const cv::Mat& image, const cv::Mat& picture) {
  // A smaller image cannot hold the picture, and matchTemplate would throw.
  if (image.empty() || image.cols < picture.cols || image.rows < picture.rows) return {};
  cv::Mat scores;
  cv::matchTemplate(image, picture, scores, cv::TM_SQDIFF);
  cv::Point at;
  cv::minMaxLoc(scores, nullptr, nullptr, &at);
  // The scores are sums in single precision, off by a little even where every pixel agrees: the
  // best place is a candidate, which must then match pixel for pixel.
  const cv::Rect found(at, picture.size());
  // NORM_INF is the largest difference in any channel, so a single value off by 1 rejects the
  // place.
  if (cv::norm(image(found), picture, cv::NORM_INF) != 0) return {};
  return found;
}

}  // namespace testing_support
