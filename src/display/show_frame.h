// Presentation of assembled frames in the window "test".
#pragma once

#include <opencv2/core.hpp>

#include "picture/convert_frame.h"

namespace display {

constexpr const char* WINDOW_NAME = "test";
constexpr int WAIT_MS = 1;

// Threads OpenCV may use. Converting and scaling a 160x120 frame is too little work to share:
// idle pool threads spinning after each frame cost more CPU than they save.
constexpr int IMAGING_THREADS = 1;

// Applies IMAGING_THREADS to OpenCV; call once before the first frame.
void limit_imaging_threads();

// convert_and_scale, then shows `buffers.scaled` in the window, which OpenCV opens on the first
// frame.
void draw_frame(const cv::Mat& rimg, picture::ShowBuffers& buffers);

// Services the window for WAIT_MS: it repaints and handles its events only here. Key presses are
// ignored.
void service_window();

// One frame's presentation: draw_frame, then service_window.
void show_frame(const cv::Mat& rimg, picture::ShowBuffers& buffers);

}  // namespace display
