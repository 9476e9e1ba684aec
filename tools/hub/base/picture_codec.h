// A camera's picture as JPEG and PNG bytes, for snapshots, MJPEG, event thumbnails and MQTT
// images. Written with libjpeg-turbo and libpng directly: OpenCV's image-file module would bring
// every format it reads (GDAL, DICOM, OpenEXR, PDF...) into the hub's memory and its package.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace hub {

// `picture` is 8-bit BGR, continuous or not. Both throw std::runtime_error, naming the library's
// message, when the picture is of another type or the encoder fails.
std::string encode_jpeg(const cv::Mat& picture, int quality);
// Decoding the PNG gives the picture byte for byte. The fastest compression: a snapshot is made
// while a client waits.
std::string encode_png(const cv::Mat& picture);

}  // namespace hub
