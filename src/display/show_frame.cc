#include "display/show_frame.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

namespace display {

void show_frame(cv::Mat& rimg) {
  cv::cvtColor(rimg, rimg, cv::COLOR_BGR5652BGR, 0);
  cv::resize(rimg, rimg, cv::Size(), SCALE_FACTOR, SCALE_FACTOR, cv::INTER_LINEAR);
  cv::imshow(WINDOW_NAME, rimg);
  (void)cv::waitKey(WAIT_MS);
}

}  // namespace display
