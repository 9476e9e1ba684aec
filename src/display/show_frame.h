// Presentation of assembled frames in the window "test".
#pragma once

#include <opencv2/core.hpp>

namespace display {

constexpr const char* WINDOW_NAME = "test";
constexpr double SCALE_FACTOR = 4.0;
constexpr int WAIT_MS = 1;

// Threads OpenCV may use. Converting and scaling a 160x120 frame is too little work to share:
// idle pool threads spinning after each frame cost more CPU than they save.
constexpr int IMAGING_THREADS = 1;

// Images that presentation reuses from one frame to the next, so that showing a frame allocates
// nothing once the first one is shown.
struct ShowBuffers {
  cv::Mat bgr;     // 120x160 CV_8UC3, after the colour conversion
  cv::Mat scaled;  // 480x640 CV_8UC3, what the window shows
};

// Applies IMAGING_THREADS to OpenCV; call once before the first frame.
void limit_imaging_threads();

// Converts `rimg` (120x160 CV_8UC2 RGB565 words) to BGR in `buffers.bgr` and scales that by
// SCALE_FACTOR to 640x480 in `buffers.scaled`. `rimg` is left unchanged.
void convert_and_scale(const cv::Mat& rimg, ShowBuffers& buffers);

// convert_and_scale, then shows `buffers.scaled` in the window, which OpenCV opens on the first
// frame.
void draw_frame(const cv::Mat& rimg, ShowBuffers& buffers);

// Services the window for WAIT_MS: it repaints and handles its events only here. Key presses are
// ignored.
void service_window();

// One frame's presentation: draw_frame, then service_window.
void show_frame(const cv::Mat& rimg, ShowBuffers& buffers);

}  // namespace display
