#include "display/show_frame.h"

#include <opencv2/highgui.hpp>

namespace display {

void limit_imaging_threads() { cv::setNumThreads(IMAGING_THREADS); }

void draw_frame(const cv::Mat& rimg, picture::ShowBuffers& buffers) {
  picture::convert_and_scale(rimg, buffers);
  // The window keeps its own copy of the pixels, so `scaled` may be overwritten next frame.
  cv::imshow(WINDOW_NAME, buffers.scaled);
}

void service_window() { (void)cv::waitKey(WAIT_MS); }

void show_frame(const cv::Mat& rimg, picture::ShowBuffers& buffers) {
  draw_frame(rimg, buffers);
  service_window();
}

}  // namespace display
